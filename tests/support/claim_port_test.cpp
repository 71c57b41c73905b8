// tests/support/claim_port, which the link tests of every build and the
// Windows and ARM builds' tests run through: it hands out only a port that
// no other claim holds and nothing listens on, holds that claim while the
// command runs, keeps the claim's lock out of the command, and gives back
// the command's exit status. Each case runs the script on a pool of one
// port, a port that this process has claimed for itself (test_port.hpp),
// with the claims' folder in a private TMPDIR, so that the case alone
// decides what holds the port.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "loopback.hpp"
#include "named_rows.hpp"
#include "run_program.hpp"
#include "test_port.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using named_rows::PrintTo;

// What the command reports: its port, whether the port's lock is free to
// take while it runs, and how many descriptors it holds on lock files.
const std::string REPORT =
    "echo \"$SENSORTOOLS_CLAIMED_PORT\"; "
    "flock -n \"$TMPDIR/sensortools-test-ports/$SENSORTOOLS_CLAIMED_PORT.lock\" true "
    "&& echo free || echo held; "
    "ls -l /proc/$$/fd | grep -c '\\.lock$'; exit 7";

struct ClaimCase {
  const char* name;
  // What holds the port besides the script, if anything: set up with the
  // port and the claims' folder, kept for the run.
  std::function<std::shared_ptr<void>(std::uint16_t, const fs::path&)> hold;
  int exit_code;
  std::string out;       // with the port for PORT
  std::string err_holds; // empty: nothing on standard error
};

std::shared_ptr<void> nothing(std::uint16_t, const fs::path&) {
  return nullptr;
}

std::shared_ptr<void> listener(std::uint16_t port, const fs::path&) {
  auto held = std::make_shared<LoopbackListener>(port);
  EXPECT_TRUE(held->is_listening());
  return held;
}

// Another claim's lock, as another test process holds it.
std::shared_ptr<void> other_claim(std::uint16_t port, const fs::path& folder) {
  fs::create_directories(folder / "sensortools-test-ports");
  const std::string path =
      (folder / "sensortools-test-ports" / (std::to_string(port) + ".lock")).string();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << path;
  return {new int(fd), [](int* held) {
            close(*held);
            delete held;
          }};
}

class ClaimPort : public testing::TestWithParam<ClaimCase> {
protected:
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  const fs::path folder_ =
      fs::temp_directory_path() / ("claim-port-test-" + std::to_string(getpid()));
};

TEST_P(ClaimPort, GivesOnlyAFreePortAndHoldsItForTheCommand) {
  const ClaimCase& c = GetParam();
  const std::uint16_t port = own_test_port();
  ASSERT_NE(port, 0) << "no free port in the pool " << test_port_pool();
  fs::create_directories(folder_);
  const auto held = c.hold(port, folder_);
  ASSERT_FALSE(HasFailure());
  const std::string pool = std::to_string(port) + "-" + std::to_string(port);

  const auto run = run_program("/usr/bin/env",
                               {"TMPDIR=" + folder_.string(), "SENSORTOOLS_TEST_PORTS=" + pool,
                                "bash", CLAIM_PORT_PATH, pool, "bash", "-c", REPORT},
                               10s);

  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  std::string out = c.out;
  if (const auto at = out.find("PORT"); at != std::string::npos) {
    out.replace(at, 4, std::to_string(port));
  }
  EXPECT_EQ(run.out, out);
  if (c.err_holds.empty()) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_NE(run.err.find(c.err_holds), std::string::npos) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, ClaimPort,
    testing::Values(ClaimCase{"free", nothing, 7, "PORT\nheld\n0\n", ""},
                    ClaimCase{"listened_on", listener, 2, "", "claim_port: no port of"},
                    ClaimCase{"claimed_elsewhere", other_claim, 2, "", "claim_port: no port of"}),
    named_rows::row_name);

} // namespace
