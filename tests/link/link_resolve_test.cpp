// The link's broker given as a name or an address of either family:
// what link_open reaches, and what it tells when it reaches nothing.
//
// Names resolve through the platform's resolver. private_resolver runs
// this binary with a resolver of the test's own, where localhost is ::1
// and 127.0.0.1, broker.test 127.0.0.1 alone, and no name reaches a DNS server, and sets
// LINK_PRIVATE_RESOLVER; without it the cases with names skip. On Linux
// it runs in a network namespace of its own too, whose loopback device
// has the link-local fe80::1 for the scope case.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "claimed_port.hpp"
#include "link.hpp"
#include "loopback.hpp"

namespace {

using std::chrono::milliseconds;

const std::uint16_t TEST_PORT = claimed_port();
constexpr milliseconds PEER_WAIT{2000};

// What the platform says of a connection that nothing listens for, and
// of a name that its resolver does not know: glibc's, and Wine's system
// messages, the same but for the name (tests/link/CMakeLists.txt).
const std::string REFUSED = "Connection refused";
const std::string NO_SUCH_NAME = LINK_NO_SUCH_NAME;

bool private_resolver() {
  return std::getenv("LINK_PRIVATE_RESOLVER") != nullptr;
}

class LinkResolve : public ::testing::Test {
protected:
  void TearDown() override {
    link_close();
    link_set_broker("127.0.0.1", TEST_PORT);
  }
};

// A host that resolves and one of whose addresses listens: the link comes
// up on it, past addresses that refuse, and tells no failure.
struct ReachCase {
  const char* host;
  const char* listening; // the listener's address
  bool names;            // needs the private resolver
};

TEST_F(LinkResolve, ReachesTheAddressThatListens) {
  const ReachCase cases[] = {
      {"::1", "::1", false},
      {"127.0.0.1", "127.0.0.1", false},
      // localhost is ::1 first, then 127.0.0.1.
      {"localhost", "::1", true},
      {"localhost", "127.0.0.1", true},
  };
  for (const ReachCase& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " with a listener on " + c.listening);
    if (c.names && !private_resolver()) {
      std::printf("skipped: no resolver of the test's own for %s\n", c.host);
      continue;
    }
    LoopbackListener listener{c.listening, TEST_PORT};
    ASSERT_TRUE(listener.is_listening()) << "cannot listen on " << c.listening;
    link_set_broker(c.host, TEST_PORT);
    link_open();
    EXPECT_EQ(link_status(), LINK_UP);
    EXPECT_STREQ(link_open_failure(), "");
    EXPECT_FALSE(link_unresolved());
    EXPECT_TRUE(listener.accept(PEER_WAIT).is_open());
    link_close();
  }
}

// Nothing listens: each address tried and why, or the resolver's reason.
struct FailCase {
  const char* host;
  std::string failure;
  bool unresolved;
  bool beyond_host;
  bool names;
};

TEST_F(LinkResolve, TellsWhatFailed) {
  const FailCase cases[] = {
      {"127.0.0.1", "127.0.0.1: " + REFUSED, false, false, false},
      {"::1", "::1: " + REFUSED, false, false, false},
      {"localhost", "::1: " + REFUSED + "; 127.0.0.1: " + REFUSED, false, true, true},
      // One address, but not the host as written.
      {"broker.test", "127.0.0.1: " + REFUSED, false, true, true},
      {"nosuchhost.invalid", NO_SUCH_NAME, true, true, true},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.host);
    if (c.names && !private_resolver()) {
      std::printf("skipped: no resolver of the test's own for %s\n", c.host);
      continue;
    }
    link_set_broker(c.host, TEST_PORT);
    link_open();
    EXPECT_EQ(link_status(), LINK_UNREACHABLE);
    EXPECT_EQ(link_socket, NO_LINK_SOCKET);
    EXPECT_EQ(std::string(link_open_failure()), c.failure);
    EXPECT_EQ(link_unresolved(), c.unresolved);
    EXPECT_EQ(link_failure_beyond_host(), c.beyond_host);
    link_close();
  }
}

// The next open starts with no failure of the last one left.
TEST_F(LinkResolve, AnOpenThatConnectsForgetsTheLastFailure) {
  link_set_broker("::1", TEST_PORT);
  link_open();
  ASSERT_EQ(link_status(), LINK_UNREACHABLE);
  ASSERT_STRNE(link_open_failure(), "");
  LoopbackListener listener{"::1", TEST_PORT};
  ASSERT_TRUE(listener.is_listening());
  link_open();
  EXPECT_EQ(link_status(), LINK_UP);
  EXPECT_STREQ(link_open_failure(), "");
}

TEST_F(LinkResolve, EndpointBracketsAnIpv6Address) {
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* endpoint;
  };
  const Case cases[] = {
      {"127.0.0.1", 1883, "127.0.0.1:1883"},
      {"broker.example", 8883, "broker.example:8883"},
      {"::1", 1883, "[::1]:1883"},
      {"fe80::1%eth0", 65535, "[fe80::1%eth0]:65535"},
  };
  for (const Case& c : cases) {
    link_set_broker(c.host, c.port);
    EXPECT_STREQ(link_broker_endpoint(), c.endpoint);
  }
}

// A link-local address with its scope, where the test's network namespace
// gave the loopback device one.
TEST_F(LinkResolve, ReachesALinkLocalAddressByItsScope) {
  LoopbackListener listener{"fe80::1%lo", TEST_PORT};
  if (!listener.is_listening()) {
    GTEST_SKIP() << "no link-local address of the test's own here (fe80::1 on lo, made by "
                    "private_resolver --net on Linux)";
  }
  link_set_broker("fe80::1%lo", TEST_PORT);
  link_open();
  EXPECT_EQ(link_status(), LINK_UP);
  EXPECT_TRUE(listener.accept(PEER_WAIT).is_open());
}

} // namespace
