// The Linux download and the install rules: the package_archive fixture
// makes the static build's sensortools-<version>-linux-<arch>.tar.gz for a
// broker on the build's test port (so its version names the port); the
// cases unpack it and run the programs from it against a private mosquitto
// on a port of their own, given with -h and -p, or install that build
// with cmake --install.
#include <gtest/gtest.h>

#include <algorithm>

#include "mosquitto.hpp"
#include "package_support.hpp"

namespace {

using namespace package_support;

const fs::path ARCHIVE_BUILD = ARCHIVE_BUILD_DIR;
const std::string TOP =
    "sensortools-1.0.0+port." + std::to_string(BUILT_PORT) + "-linux-" ARCHIVE_PLATFORM;
const std::string UNIT = "sensorwatch.service";

class ArchiveTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto archive = ARCHIVE_BUILD / (TOP + ".tar.gz");
    ASSERT_TRUE(fs::exists(archive))
        << "no " << archive << " (the package_archive fixture makes it)";
    ASSERT_FALSE(folder_.path().empty());
    const auto run = run_program(
        "/usr/bin/tar", {"-xzf", archive.string(), "-C", folder_.path().string()}, TOOL_TIMEOUT);
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    top_ = folder_.path() / TOP;
  }

  TempFolder folder_{WORK_DIR};
  fs::path top_;
};

// One top folder laid out as a prefix, so that docs/packaging.md's
// `tar -xzf ... -C /usr/local --strip-components=1` puts each file where it
// belongs: nothing at the top but bin/, lib/ and share/.
TEST_F(ArchiveTest, HoldsStaticProgramsPagesUnitAndDocumentsUnderOneTopFolder) {
  std::vector<std::string> tops;
  for (const auto& entry : fs::directory_iterator(folder_.path())) {
    tops.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(tops, std::vector<std::string>{TOP});
  std::vector<std::string> inside;
  for (const auto& entry : fs::directory_iterator(top_)) {
    inside.push_back(entry.path().filename().string());
  }
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(inside, (std::vector<std::string>{"bin", "lib", "share"}));
  for (const char* program : {"bin/sensorwatch", "bin/sensorpoke"}) {
    ASSERT_TRUE(is_executable_file(top_ / program)) << program;
    // Static: no program interpreter (dynamic loader) in its headers.
    const auto headers =
        run_program("/usr/bin/readelf", {"-lW", (top_ / program).string()}, TOOL_TIMEOUT);
    ASSERT_EQ(headers.exit_code, 0) << describe(headers);
    EXPECT_EQ(headers.out.find("INTERP"), std::string::npos) << program << "\n" << headers.out;
    EXPECT_NE(headers.out.find("LOAD"), std::string::npos) << headers.out;
  }
  for (const char* file : {"share/man/man1/sensorwatch.1.gz", "share/man/man1/sensorpoke.1.gz",
                           "share/doc/sensortools/LICENSE", "share/doc/sensortools/README.md"}) {
    EXPECT_TRUE(fs::exists(top_ / file)) << file;
  }
  EXPECT_NE(read_file(top_ / "share/doc/sensortools/LICENSE").find("MIT License"),
            std::string::npos);
  // Unpacked into /usr/local, the unit finds the monitor there.
  const auto unit = read_file(top_ / "lib/systemd/system" / UNIT);
  EXPECT_NE(unit.find("\nExecStart=/usr/local/bin/sensorwatch $SENSORWATCH_OPTIONS\n"),
            std::string::npos)
      << unit;
  const auto instances = read_file(top_ / "lib/systemd/system/sensorwatch@.service");
  EXPECT_NE(instances.find("\nExecStart=/usr/local/bin/sensorwatch $SENSORWATCH_OPTIONS -g %i "
                           "-i sensorwatch%i\n"),
            std::string::npos)
      << instances;
}

TEST_F(ArchiveTest, ProgramsRunFromTheUnpackedArchive) {
  if (!Mosquitto::available()) {
    GTEST_SKIP() << Mosquitto::missing_reason();
  }
  Mosquitto broker(PACKAGE_PORT, folder_.path());
  ASSERT_TRUE(broker.start()) << broker.log();

  const std::vector<std::string> at_broker{"-h", "127.0.0.1", "-p", std::to_string(PACKAGE_PORT)};
  StartedProgram watch((top_ / "bin/sensorwatch").string(), at_broker);
  ASSERT_TRUE(broker.wait_log_contains("123456 0 546C0E83455C/IO/RES", WAIT))
      << watch.err() << broker.log();
  const std::string topic = "546C0E83455C/IO/REQ";
  auto listener = start_mosquitto_sub(PACKAGE_PORT, topic, 1, {"-N", "-i", "archive-listener"});
  ASSERT_TRUE(broker.wait_log_contains("archive-listener 0 " + topic, WAIT)) << broker.log();

  std::vector<std::string> command = at_broker;
  command.insert(command.end(), {topic, "a0", "ff", "12", "34", "56", "7"});
  const auto poke = run_program((top_ / "bin/sensorpoke").string(), command, WAIT);
  EXPECT_EQ(poke.exit_code, 0) << describe(poke);
  EXPECT_EQ(poke.out, topic + "160\n255\n18\n52\n86\n7\n");
  ASSERT_TRUE(listener->wait_exit(WAIT)) << "nothing received";
  EXPECT_EQ(listener->out(), std::string("\xa0\xff\x12\x34\x56\x07", 6));

  const auto sent = mosquitto_pub(PACKAGE_PORT, "546C0E83455C/TEMPERATURE/RES",
                                  {0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x00, 0xD3, 0x04});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(watch.wait_out_lines(1, WAIT));
  // The monitor exits 1 when its broker goes away.
  broker.stop();
  EXPECT_TRUE(watch.wait_exit(WAIT)) << watch.err();
  const auto result = watch.result();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: 235\n");
}

// cmake --install of the archive's build under /usr/local (through
// DESTDIR, as a packager stages it): the unit runs the program where it
// was put, and systemd accepts it there.
TEST(CmakeInstallTest, UnderAnotherPrefixGivesAUnitThatRunsFromThere) {
  TempFolder folder{WORK_DIR};
  ASSERT_FALSE(folder.path().empty());
  const auto& root = folder.path();
  const auto run = run_program("/usr/bin/env",
                               {"DESTDIR=" + root.string(), CMAKE_PROGRAM, "--install",
                                ARCHIVE_BUILD.string(), "--prefix", "/usr/local"},
                               TOOL_TIMEOUT);
  ASSERT_EQ(run.exit_code, 0) << describe(run);
  const auto prefix = root / "usr/local";
  EXPECT_TRUE(is_executable_file(prefix / "bin/sensorwatch"));
  EXPECT_TRUE(is_executable_file(prefix / "bin/sensorpoke"));
  EXPECT_TRUE(fs::exists(prefix / "share/man/man1/sensorwatch.1.gz"));
  EXPECT_TRUE(fs::exists(prefix / "share/man/man1/sensorpoke.1.gz"));
  EXPECT_TRUE(fs::exists(prefix / "share/doc/sensortools/LICENSE"));
  EXPECT_TRUE(fs::exists(prefix / "share/doc/sensortools/README.md"));
  const auto unit = read_file(prefix / "lib/systemd/system" / UNIT);
  EXPECT_NE(unit.find("\nExecStart=/usr/local/bin/sensorwatch $SENSORWATCH_OPTIONS\n"),
            std::string::npos)
      << unit;

  // The targets the unit refers to, for systemd-analyze verify.
  const auto units = root / "usr/lib/systemd/system";
  fs::create_directories(units);
  for (const auto& entry : fs::directory_iterator("/usr/lib/systemd/system")) {
    if (entry.path().extension() == ".target") {
      fs::copy(entry.path(), units / entry.path().filename(), fs::copy_options::copy_symlinks);
    }
  }
  const auto verify =
      run_program("/usr/bin/env",
                  {"MANPATH=" + (prefix / "share/man").string(), "/usr/bin/systemd-analyze",
                   "--root=" + root.string(), "verify", UNIT},
                  TOOL_TIMEOUT);
  EXPECT_EQ(verify.exit_code, 0) << describe(verify);
  EXPECT_EQ(verify.err, "");
}

} // namespace
