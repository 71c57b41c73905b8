// The process made safe on POSIX (process_platform::prepare, which the
// programs call through console's prepare_process): a program started
// with standard streams closed must not hand their numbers to the broker's
// socket, or its report lines would go to the broker. Each case closes
// some of descriptors 0-2 in a child process, prepares the process, opens
// the link to a listener and checks every descriptor; the child's exit
// code says what failed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "claimed_port.hpp"
#include "link.hpp"
#include "loopback.hpp"
#include "process_platform.hpp"

namespace {

const std::uint16_t TEST_PORT = claimed_port();

// Exit codes of the child, one per check.
enum ChildResult : int {
  ALL_HELD = 0,
  STREAM_NOT_OPEN = 10,      // + the descriptor
  CLOSED_NOT_ON_NULL = 20,   // + the descriptor
  OPEN_STREAM_REPLACED = 30, // + the descriptor
  SIGPIPE_NOT_IGNORED = 40,
  LINK_NOT_UP = 41,
  SOCKET_TOOK_A_STREAM = 42,
  CHILD_SETUP_FAILED = 50,
};

struct FileId {
  dev_t device;
  ino_t inode;
  dev_t special;
  bool character;
};

bool identify(int fd, FileId& id) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    return false;
  }
  id = {status.st_dev, status.st_ino, status.st_rdev, S_ISCHR(status.st_mode)};
  return true;
}

bool same_file(const FileId& a, const FileId& b) {
  return a.device == b.device && a.inode == b.inode;
}

// In the child: closes `closed`, prepares, opens, checks. Never returns.
// It ends with exit rather than _exit, so that a coverage build writes the
// child's counts; the parent flushed its output before the fork, so nothing
// is written twice.
[[noreturn]] void child(const std::vector<int>& closed) {
  std::array<FileId, 3> before{};
  for (int fd = 0; fd <= 2; ++fd) {
    if (!identify(fd, before[static_cast<std::size_t>(fd)])) {
      std::exit(CHILD_SETUP_FAILED);
    }
  }
  FileId null_device{};
  const int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0 || !identify(null_fd, null_device) || close(null_fd) != 0) {
    std::exit(CHILD_SETUP_FAILED);
  }
  for (const int fd : closed) {
    close(fd);
  }

  process_platform::prepare();

  for (int fd = 0; fd <= 2; ++fd) {
    FileId now{};
    if (!identify(fd, now)) {
      std::exit(STREAM_NOT_OPEN + fd);
    }
    const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
    if (was_closed && !(now.character && now.special == null_device.special)) {
      std::exit(CLOSED_NOT_ON_NULL + fd);
    }
    if (!was_closed && !same_file(now, before[static_cast<std::size_t>(fd)])) {
      std::exit(OPEN_STREAM_REPLACED + fd);
    }
  }
  struct sigaction pipe_action {};
  if (sigaction(SIGPIPE, nullptr, &pipe_action) != 0 || pipe_action.sa_handler != SIG_IGN) {
    std::exit(SIGPIPE_NOT_IGNORED);
  }
  link_open();
  if (link_status() != LINK_UP) {
    std::exit(LINK_NOT_UP);
  }
  if (link_socket <= 2) {
    std::exit(SOCKET_TOOK_A_STREAM);
  }
  std::exit(ALL_HELD);
}

int run_child(const std::vector<int>& closed) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    child(closed);
  }
  if (pid < 0) {
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
};

void PrintTo(const ClosedCase& row, std::ostream* out) {
  *out << row.name;
}

class PrepareProcess : public testing::TestWithParam<ClosedCase> {};

TEST_P(PrepareProcess, StreamsStayOpenAndTheSocketTakesNoneOfThem) {
  // The child's connection waits in the backlog; nothing needs to accept it.
  LoopbackListener listener(TEST_PORT);
  ASSERT_TRUE(listener.is_listening());
  link_set_broker("127.0.0.1", TEST_PORT);
  EXPECT_EQ(run_child(GetParam().closed), ALL_HELD);
}

INSTANTIATE_TEST_SUITE_P(
    Closed, PrepareProcess,
    testing::Values(ClosedCase{"none", {}}, ClosedCase{"input", {0}}, ClosedCase{"output", {1}},
                    ClosedCase{"error", {2}}, ClosedCase{"output_and_error", {1, 2}},
                    ClosedCase{"input_and_error", {0, 2}}, ClosedCase{"all", {0, 1, 2}}),
    [](const testing::TestParamInfo<ClosedCase>& info) { return std::string(info.param.name); });

} // namespace
