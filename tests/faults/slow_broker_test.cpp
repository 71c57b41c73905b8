// Brokers that are slow or silent: one that sends its answers one byte
// every half second, and one that accepts the connection and never says a
// word. Neither program hangs beyond its reader's waits or dies: the
// publisher says "Error" and exits with 1 within a few seconds; the monitor
// reads a dribbled stream whole, goes on through start-up and gives up once
// nothing has come for the keep-alive while a PINGREQ awaits its answer.
#include "faults_fixture.hpp"

namespace {

constexpr auto DRIBBLE_GAP = 500ms;

using SlowBroker = ScriptedBrokerTest;

// Each read gets one byte where it asks for more: every packet is still
// read whole, the report prints, and the give-up counts from the last byte.
TEST_F(SlowBroker, MonitorReadsADribbleWholeAndGivesUpAfterItsLastByte) {
  if (programs_emulated()) {
    GTEST_SKIP() << "natively only: SplitPackets.ASteadyStreamWithCutReportsLosesNone and "
                    "SlowRefusedBody show it under emulation";
  }
  start_watch();
  ASSERT_TRUE(broker_.wait_packet_type(CONNECT_TYPE, 1, SOON));
  const Bytes session = join({connack(0), suback(0x80), suback(0), suback(0),
                              publish(examples::LIGHT.topic, LIGHT_REPORT)});
  ASSERT_EQ(dribble(broker_, session, DRIBBLE_GAP), session.size());
  const auto last_byte = Clock::now();
  ASSERT_TRUE(watch_->wait_exit(PING_GIVE_UP_BOUND)) << watch_->err();
  const auto waited = Clock::now() - last_byte;
  const ProgramResult result = watch_->result();
  expect_monitor_gave_up(result, "has not answered a PINGREQ");
  EXPECT_EQ(result.out, "granted qos != 0, -128\n" + LIGHT_LINE);
  EXPECT_GT(waited, 29s);
  EXPECT_EQ(broker_.record().count(SUBSCRIBE_TYPE), 3);
}

// A CONNACK a byte at a time, 500 ms apart: each read of the answer
// waits its own second, so the 1.5 s that the whole takes is no failure.
TEST_F(SlowBroker, PublisherReadsADribbledConnackWhole) {
  broker_.answer_pings(true);
  std::thread answer([this] {
    if (broker_.wait_packet_type(CONNECT_TYPE, 1, SOON)) {
      dribble(broker_, connack(0), DRIBBLE_GAP);
    }
  });
  const auto start = Clock::now();
  const ProgramResult result = run_program(POKE_PATH, at_broker(examples::WORKED_COMMAND), 20s);
  const auto took = Clock::now() - start;
  answer.join();
  expect_exit_status(result, 0);
  EXPECT_EQ(result.out, examples::WORKED_ECHO);
  EXPECT_EQ(result.err, "");
  EXPECT_LT(took, 5s);
  ASSERT_TRUE(broker_.wait_packet_type(PUBLISH_TYPE, 1, SOON));
  EXPECT_EQ(broker_.record().of_type(PUBLISH_TYPE).front().bytes, examples::WORKED_PUBLISH);
}

// Start-up takes one read of about a second per exchange, the loop one
// PINGREQ that is never answered.
TEST_F(SlowBroker, MonitorOfASilentBrokerWaitsOnlyItsReadsThenGivesUp) {
  start_watch();
  ASSERT_TRUE(broker_.wait_packet_type(PINGREQ_TYPE, 1, SOON)) << watch_->err();
  ASSERT_TRUE(watch_->wait_exit(PING_GIVE_UP_BOUND)) << watch_->err();
  const ProgramResult result = watch_->result();
  expect_monitor_gave_up(result, "has not answered a PINGREQ");
  EXPECT_EQ(result.out, "");
  const BrokerRecord record = broker_.record();
  const auto subscribes = record.of_type(SUBSCRIBE_TYPE);
  ASSERT_EQ(subscribes.size(), 3U);
  ASSERT_EQ(record.count(CONNECT_TYPE), 1);
  auto previous = record.of_type(CONNECT_TYPE).front().time;
  for (const auto& subscribe : subscribes) {
    EXPECT_LT(subscribe.time - previous, 3s) << "a read waited far beyond its second";
    previous = subscribe.time;
  }
  // One PINGREQ awaiting its answer, and one more each half keep-alive
  // while it waits: at 0, 10 and 20 s, and perhaps one at 30 s, as the
  // monitor gives up.
  const auto pings = record.of_type(PINGREQ_TYPE);
  EXPECT_GE(pings.size(), 3U);
  EXPECT_LE(pings.size(), 4U);
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GT(pings[i].time - pings[i - 1].time, 9s) << "PINGREQ " << i;
  }
}

} // namespace
