// A monitor whose link is down says so on standard error and exits with 1:
// the broker never listened, closed or reset the connection, or stopped
// answering PINGREQs. It never dies by a signal.
#include "named_rows.hpp"
#include "program_fixture.hpp"

namespace {

using named_rows::PrintTo;

TEST(LinkDown, NoBrokerListening) {
  // Nothing listens on the port: the group's lock keeps it free.
  const auto start = Clock::now();
  const ProgramResult result = run_program(WATCH_PATH, {}, 30s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_LT(Clock::now() - start, 10s);
  expect_monitor_gave_up(result, "could not connect");
  EXPECT_EQ(result.out, "");
}

struct DropCase {
  const char* name;
  bool reply_connack; // false: the broker drops it before the CONNACK
  bool reset;         // RST instead of FIN
  const char* reason;
};

class BrokerDrops : public ScriptedBrokerTest, public testing::WithParamInterface<DropCase> {};

TEST_P(BrokerDrops, ExitWithOneWithinAFewSeconds) {
  const DropCase& c = GetParam();
  if (c.reply_connack) {
    // No PINGRESP: with its one PINGREQ awaiting, the monitor sends nothing
    // after the drop, so the drop is the first thing it learns.
    broker_.reply_once(CONNECT_TYPE, connack(0));
    broker_.reply_every(SUBSCRIBE_TYPE, suback({0}));
  }
  start_watch();
  if (c.reply_connack) {
    wait_for_loop();
  } else {
    ASSERT_TRUE(broker_.wait_packet_type(CONNECT_TYPE, 1, SOON));
  }
  const auto dropped = Clock::now();
  ASSERT_TRUE(c.reset ? broker_.reset_connection() : broker_.close_connection());
  ASSERT_TRUE(watch_->wait_exit(SOON)) << watch_->err();
  EXPECT_LT(Clock::now() - dropped, 5s);
  expect_monitor_gave_up(watch_->result(), c.reason);
  EXPECT_EQ(watch_->out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Drops, BrokerDrops,
    testing::Values(DropCase{"closed_in_the_loop", true, false, "closed the connection"},
                    DropCase{"reset_in_the_loop", true, true, "connection to the broker failed"},
                    // The subscriptions still run first, on a dead link.
                    DropCase{"closed_before_connack", false, false, "closed the connection"},
                    DropCase{"reset_before_connack", false, true,
                             "connection to the broker failed"}),
    named_rows::row_name);

using UnansweredPing = ScriptedBrokerTest;

// The connection stays up but no PINGRESP ever comes: after the keep-alive
// of 20 s the monitor gives up. It must not give up much sooner, and must
// not wait for ever.
TEST_F(UnansweredPing, EndsTheMonitorAfterTheKeepAlive) {
  broker_.reply_once(CONNECT_TYPE, connack(0));
  broker_.reply_every(SUBSCRIBE_TYPE, suback({0}));
  start_watch();
  wait_for_loop();
  const auto first_ping = broker_.record().of_type(PINGREQ_TYPE).front().time;
  // Reports still print meanwhile: only the PINGRESP is missing.
  ASSERT_TRUE(broker_.send(publish(examples::IO.topic, IO_REPORT)));
  ASSERT_TRUE(watch_->wait_out_contains(IO_LINE, SOON));
  ASSERT_TRUE(watch_->wait_exit(60s)) << watch_->err();
  const auto waited = watch_->result().exited() ? Clock::now() - first_ping : 0s;
  EXPECT_GT(waited, 15s);
  EXPECT_LT(waited, 40s);
  expect_monitor_gave_up(watch_->result(), "has not answered a PINGREQ");
  EXPECT_EQ(watch_->out(), IO_LINE);
}

} // namespace
