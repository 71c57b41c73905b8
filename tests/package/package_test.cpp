// The Debian package and the install rules, as a user meets them: the
// package (made by the package_deb fixture, for a broker on this group's
// port) is unpacked with dpkg -x into a folder of its own, and the
// programs found there are run against a private mosquitto.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "examples.hpp"
#include "mosquitto_fixture.hpp"
#include "run_program.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto TOOL_TIMEOUT = 60s;
constexpr auto WAIT = 15s;
const fs::path DEB_BUILD = PACKAGE_BUILD_DIR;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXOTH) != 0;
}

fs::path find_package() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(DEB_BUILD, ignored)) {
    if (entry.path().extension() == ".deb") {
      return entry.path();
    }
  }
  return {};
}

// The package, and a fresh folder under the test's build folder to unpack
// it into.
void make_root(fs::path& package, fs::path& root) {
  package = find_package();
  ASSERT_FALSE(package.empty()) << "no .deb in " << DEB_BUILD << " (the package_deb fixture "
                                << "makes it)";
  std::string pattern = (fs::path(WORK_DIR) / "root-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  root = pattern;
}

void remove_root(const fs::path& root) {
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

void unpack_into(const fs::path& package, const fs::path& root) {
  const auto run =
      run_program("/usr/bin/dpkg", {"-x", package.string(), root.string()}, TOOL_TIMEOUT);
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

class PackageTest : public ::testing::Test {
protected:
  void SetUp() override { make_root(package_, root_); }
  void TearDown() override { remove_root(root_); }
  void unpack() { unpack_into(package_, root_); }

  fs::path package_;
  fs::path root_;
};

TEST_F(PackageTest, HoldsBothProgramsAndTheMonitorsUnit) {
  unpack();
  EXPECT_TRUE(is_executable_file(root_ / "usr/bin/sensorwatch"));
  EXPECT_TRUE(is_executable_file(root_ / "usr/bin/sensorpoke"));
  const auto unit = read_file(root_ / "usr/lib/systemd/system/sensorwatch.service");
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/sensorwatch\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;

  // Nothing else: the listing names exactly these files.
  const auto listing =
      run_program("/usr/bin/dpkg-deb", {"--contents", package_.string()}, TOOL_TIMEOUT);
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  std::vector<std::string> files;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() != 'd') {
      files.push_back(line.substr(line.rfind(' ') + 1));
    }
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"./usr/bin/sensorpoke", "./usr/bin/sensorwatch",
                                             "./usr/lib/systemd/system/sensorwatch.service"}))
      << listing.out;
}

TEST_F(PackageTest, InstallsNoScriptsSoTheUnitIsNotEnabled) {
  const auto control = root_ / "DEBIAN";
  const auto run = run_program("/usr/bin/dpkg-deb",
                               {"--control", package_.string(), control.string()}, TOOL_TIMEOUT);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char* script : {"preinst", "postinst", "prerm", "postrm"}) {
    EXPECT_FALSE(fs::exists(control / script)) << script;
  }
  const auto fields = read_file(control / "control");
  EXPECT_NE(fields.find("Package: sensortools\n"), std::string::npos) << fields;
  // The C and C++ runtimes the programs link against.
  EXPECT_NE(fields.find("libc6"), std::string::npos) << fields;
  EXPECT_NE(fields.find("libstdc++6"), std::string::npos) << fields;
}

// The unpacked programs against a private mosquitto.
class InstalledProgramsTest : public MosquittoTest {
protected:
  InstalledProgramsTest() : MosquittoTest(PACKAGE_PORT, WORK_DIR) {}
  void SetUp() override {
    make_root(package_, root_);
    if (HasFatalFailure()) {
      return;
    }
    unpack_into(package_, root_);
    if (HasFatalFailure()) {
      return;
    }
    MosquittoTest::SetUp();
  }
  void TearDown() override {
    MosquittoTest::TearDown();
    remove_root(root_);
  }

  fs::path package_;
  fs::path root_;
};

TEST_F(InstalledProgramsTest, PublisherCommandIsReceived) {
  const std::string topic = "546C0E83455C/LIGHT/REQ";
  auto listener = start_subscriber(topic, 1, "package-listener", {"-N"});
  ASSERT_FALSE(HasFailure());

  const auto run = run_program((root_ / "usr/bin/sensorpoke").string(),
                               {topic, "1", "2", "3", "4", "5", "6"}, WAIT);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, topic + "1\n2\n3\n4\n5\n6\n");
  ASSERT_TRUE(listener->wait_exit(WAIT)) << "nothing received";
  EXPECT_EQ(listener->out(), std::string("\x01\x02\x03\x04\x05\x06", 6));
}

TEST_F(InstalledProgramsTest, MonitorPrintsAReport) {
  auto watch = start_subscribed_monitor((root_ / "usr/bin/sensorwatch").string());
  ASSERT_FALSE(HasFailure());
  const auto sent = mosquitto_pub(PACKAGE_PORT, examples::LIGHT.topic, examples::LIGHT.payload);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(watch->wait_out_lines(1, WAIT));
  watch->stop();
  EXPECT_EQ(watch->out(), examples::LIGHT.line);
}

// cmake --install of the same build into a prefix of one's choosing.
TEST_F(PackageTest, CmakeInstallPutsBothProgramsUnderThePrefix) {
  const auto run = run_program(
      CMAKE_PROGRAM, {"--install", DEB_BUILD.string(), "--prefix", root_.string()}, TOOL_TIMEOUT);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(is_executable_file(root_ / "bin/sensorwatch"));
  EXPECT_TRUE(is_executable_file(root_ / "bin/sensorpoke"));
  EXPECT_TRUE(fs::exists(root_ / "lib/systemd/system/sensorwatch.service"));
}

} // namespace
