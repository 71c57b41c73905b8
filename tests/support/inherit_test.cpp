// A program that a test starts must hold none of the test peers' sockets:
// one it inherited would keep the peer's port bound (and its connection
// open) for as long as the program lives, past the end of its test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "fake_broker.hpp"
#include "full_accept_queue.hpp"
#include "named_rows.hpp"
#include "run_program.hpp"
#include "test_port.hpp"

using namespace std::chrono_literals;

namespace {

using named_rows::PrintTo;

// The sockets a process holds, as "socket:[inode]", from /proc/PID/fd.
std::set<std::string> sockets_of(const std::string& pid) {
  std::set<std::string> sockets;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ignored)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.rfind("socket:", 0) == 0) {
      sockets.insert(target);
    }
  }
  return sockets;
}

// A connection of the test's own to the peer, so that the peer holds an
// accepted socket besides its listener.
int connect_to(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return fd;
}

struct PeerCase {
  const char* name;
  // Sets up the peer on the port; false when it could not.
  std::function<std::shared_ptr<void>(std::uint16_t, bool&)> start;
};

class PeerSockets : public testing::TestWithParam<PeerCase> {};

TEST_P(PeerSockets, AreNotInheritedByAStartedProgram) {
  bool ready = false;
  const std::uint16_t port = own_test_port();
  ASSERT_NE(port, 0) << "no free port in the pool " << test_port_pool();
  const auto peer = GetParam().start(port, ready);
  ASSERT_TRUE(ready) << "the peer could not be set up on port " << port;
  const std::set<std::string> ours = sockets_of("self");
  ASSERT_GE(ours.size(), 2U) << "the peer holds no sockets to leak";

  StartedProgram program("/bin/sleep", {"30"});
  ASSERT_TRUE(program.started());
  // posix_spawn returns once the child has run exec: its table is final.
  std::set<std::string> inherited;
  for (const auto& socket : sockets_of(std::to_string(program.pid()))) {
    if (ours.contains(socket)) {
      inherited.insert(socket);
    }
  }
  program.stop();
  EXPECT_TRUE(inherited.empty()) << inherited.size() << " of the test's " << ours.size()
                                 << " sockets were inherited, the first " << *inherited.begin();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerSockets,
    testing::Values(PeerCase{"fake_broker_listening_and_connected",
                             [](std::uint16_t port, bool& ready) -> std::shared_ptr<void> {
                               auto broker = std::make_shared<FakeBroker>(port);
                               const int client = connect_to(port);
                               ready = broker->is_listening() && broker->wait_connected(5s);
                               // The client goes before the broker, which then ends at once.
                               return std::shared_ptr<void>(new int(client), [broker](int* fd) {
                                 close(*fd);
                                 delete fd;
                               });
                             }},
                    PeerCase{"full_accept_queue",
                             [](std::uint16_t port, bool& ready) -> std::shared_ptr<void> {
                               auto queue = std::make_shared<FullAcceptQueue>(port);
                               ready = queue->full();
                               return queue;
                             }}),
    named_rows::row_name);

} // namespace
