// Both real programs given the broker by -h: an IPv6 address, a name that
// gives two addresses of which the first refuses, a name that does not
// resolve. The binary runs under tests/link/private_resolver, whose hosts
// file gives localhost ::1 first, then 127.0.0.1, and asks no DNS server;
// without it (not root) the cases skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "named_rows.hpp"
#include "program_fixture.hpp"

using namespace std::chrono_literals;

namespace {

using named_rows::PrintTo;

const std::string PORT = std::to_string(GROUP_PORT);
const std::string COMMAND_TOPIC = "546C0E83455C/LIGHT/REQ";

bool private_resolver() {
  return std::getenv("LINK_PRIVATE_RESOLVER") != nullptr;
}

// mosquitto on one address only, as its listener says.
class HostMosquitto : public MosquittoTest {
protected:
  explicit HostMosquitto(std::string address)
      : MosquittoTest(GROUP_PORT), address_(std::move(address)) {}
  void SetUp() override {
    if (!private_resolver()) {
      GTEST_SKIP() << "needs tests/link/private_resolver (root)";
    }
    MosquittoTest::SetUp();
  }
  void configure(Mosquitto& broker) override { broker.listen_on(address_); }

  // The marker report, published by mosquitto_pub on the broker's address
  // (its second -h is the one it takes).
  void publish_marker() {
    const ProgramResult pub =
        mosquitto_pub(GROUP_PORT, "546C0E83455C/LIGHT/RES", MARKER_REPORT, {"-h", address_});
    ASSERT_EQ(pub.exit_code, 0) << pub.err;
  }

  // The monitor reaches the broker by `host` and prints what it publishes;
  // sensorpoke's command is answered there (exit 0).
  void expect_both_reach_it(const std::string& host) {
    auto watch = start_subscribed_monitor(WATCH_PATH, {"-h", host, "-p", PORT});
    publish_marker();
    ASSERT_TRUE(watch->wait_out_contains(MARKER_LINE, SOON)) << watch->err();
    const ProgramResult poke = run_program(
        POKE_PATH, {"-h", host, "-p", PORT, COMMAND_TOPIC, "1", "2", "3", "4", "5", "6"}, SOON);
    expect_exit_status(poke, 0);
    EXPECT_EQ(poke.err, "");
    watch->stop();
    EXPECT_EQ(watch->err(), "");
  }

private:
  std::string address_;
};

class MosquittoOnIpv6 : public HostMosquitto {
protected:
  MosquittoOnIpv6() : HostMosquitto("::1") {}
};

TEST_F(MosquittoOnIpv6, BothProgramsReachItByItsAddress) {
  expect_both_reach_it("::1");
}

// localhost gives ::1 first: the broker there refuses nothing, so both
// programs are served on their first address.
TEST_F(MosquittoOnIpv6, BothProgramsReachItByLocalhost) {
  expect_both_reach_it("localhost");
}

class MosquittoOnIpv4 : public HostMosquitto {
protected:
  MosquittoOnIpv4() : HostMosquitto("127.0.0.1") {}
};

// ::1, localhost's first address, refuses: the second serves, and the
// refusal before it is no failure of the run.
TEST_F(MosquittoOnIpv4, BothProgramsReachItOnLocalhostsSecondAddress) {
  expect_both_reach_it("localhost");
}

// Hosts that nothing serves: one line naming the host and what failed,
// exit 1 for both, as for any broker that cannot be reached.
struct UnreachableCase {
  const char* name;
  std::vector<std::string> host;
  std::string watch_err;
  std::string poke_err;
};

class UnreachableHost : public testing::TestWithParam<UnreachableCase> {
protected:
  void SetUp() override {
    if (!private_resolver()) {
      GTEST_SKIP() << "needs tests/link/private_resolver (root)";
    }
  }
};

TEST_P(UnreachableHost, IsOneLineAndStatusOne) {
  const UnreachableCase& c = GetParam();
  std::vector<std::string> watch_args = c.host;
  const ProgramResult watch = run_program(WATCH_PATH, watch_args, SOON);
  expect_exit_status(watch, 1);
  EXPECT_EQ(watch.out, "");
  EXPECT_EQ(watch.err, c.watch_err);
  std::vector<std::string> poke_args = c.host;
  poke_args.insert(poke_args.end(), {COMMAND_TOPIC, "1", "2", "3", "4", "5", "6"});
  const ProgramResult poke = run_program(POKE_PATH, poke_args, SOON);
  expect_exit_status(poke, 1);
  EXPECT_EQ(poke.err, c.poke_err);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, UnreachableHost,
    testing::Values(
        UnreachableCase{
            "name_that_does_not_resolve",
            {"-h", "nosuchhost.invalid", "-p", PORT},
            "sensorwatch: the broker's host nosuchhost.invalid does not resolve (Name "
            "or service not known); exiting\n",
            "sensorpoke: the broker's host nosuchhost.invalid does not resolve (Name or "
            "service not known)\n"},
        UnreachableCase{"name_whose_addresses_both_refuse",
                        {"-h", "localhost", "-p", PORT},
                        "sensorwatch: could not connect to the broker at localhost:" + PORT +
                            " (::1: Connection refused; 127.0.0.1: Connection refused); exiting\n",
                        "sensorpoke: broker at localhost:" + PORT +
                            " not reachable (::1: Connection refused; 127.0.0.1: Connection "
                            "refused)\n"},
        UnreachableCase{"ipv6_address_that_refuses",
                        {"-h", "::1", "-p", PORT},
                        "sensorwatch: could not connect to the broker at [::1]:" + PORT +
                            "; exiting\n",
                        "sensorpoke: broker at [::1]:" + PORT + " not reachable\n"}),
    named_rows::row_name);

} // namespace
