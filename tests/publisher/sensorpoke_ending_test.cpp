// The broker's PINGRESP to the PINGREQ after the PUBLISH decides
// sensorpoke's exit status: 0 only when it comes, since a broker handles a
// connection's packets in order and so had read the PUBLISH; how the
// connection ends after it changes nothing. Against a scripted broker on
// this group's port.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "named_rows.hpp"
#include "sensorpoke_support.hpp"

using namespace std::chrono_literals;

namespace {

using named_rows::PrintTo;

const Bytes CONNACK_ACCEPTED = connack(0);
const std::string DROPPED = "the broker dropped the connection before it took the command";

Bytes connect_publish_and_ping() {
  return join({examples::PUBLISHER_CONNECT, examples::WORKED_PUBLISH, examples::PINGREQ});
}

enum class BrokerEnd {
  IN_ANSWER,          // closes in order once the client has ended its stream
  RESET_AFTER_END,    // holds on after the client's end, then resets
  CLOSE_WITH_CONNACK, // closes in order right after sending the CONNACK
  RESET_WITH_CONNACK, // resets right after sending the CONNACK
  NEVER,              // holds its side open until the test is over
};

struct EndingCase {
  const char* name;
  bool answers_ping;
  BrokerEnd end;
  int status;
  std::string err_phrase;          // empty: nothing on standard error
  bool ping_arrives;               // the broker reads the PINGREQ before its end
  std::chrono::milliseconds least; // the run takes at least this long
};

class SensorpokeEnding : public ScriptedBrokerTest,
                         public testing::WithParamInterface<EndingCase> {};

TEST_P(SensorpokeEnding, ExitStatusFollowsThePingresp) {
  const EndingCase& c = GetParam();
  broker_.reply_once(CONNECT_TYPE, CONNACK_ACCEPTED);
  broker_.answer_pings(c.answers_ping);
  if (c.end == BrokerEnd::CLOSE_WITH_CONNACK || c.end == BrokerEnd::RESET_WITH_CONNACK) {
    broker_.end_after_reply(CONNECT_TYPE, c.end == BrokerEnd::RESET_WITH_CONNACK);
  }
  broker_.hold_after_client_end(c.end == BrokerEnd::RESET_AFTER_END || c.end == BrokerEnd::NEVER);
  std::thread reset_later;
  if (c.end == BrokerEnd::RESET_AFTER_END) {
    reset_later = std::thread([this] {
      if (broker_.wait_client_end(15s)) {
        broker_.reset_connection();
      }
    });
  }

  const auto start = Clock::now();
  const ProgramResult result = run_sensorpoke(examples::WORKED_COMMAND);
  const auto took = Clock::now() - start;
  if (reset_later.joinable()) {
    reset_later.join();
  }
  ASSERT_TRUE(result.exited()) << "timed out: " << result.timed_out << " signal " << result.signal;
  EXPECT_EQ(result.exit_code, c.status) << result.err;
  EXPECT_EQ(result.out, examples::WORKED_ECHO);
  if (c.err_phrase.empty()) {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_TRUE(is_one_line_with(result.err, c.err_phrase)) << result.err;
  }
  // A wait costs the run its whole bound, and not much more.
  EXPECT_GE(took, c.least);
  EXPECT_LT(took, c.least + 4s);

  const BrokerRecord record = broker_.record();
  if (c.ping_arrives) {
    EXPECT_EQ(record.bytes, connect_publish_and_ping());
    EXPECT_EQ(record.client_ends, 1);
  } else {
    // Whatever reached the broker before its end is the CONNECT and, at
    // most, the PUBLISH and the PINGREQ: never any other byte.
    const Bytes all = connect_publish_and_ping();
    ASSERT_LE(record.bytes.size(), all.size());
    EXPECT_TRUE(std::equal(record.bytes.begin(), record.bytes.end(), all.begin()));
    EXPECT_GE(record.bytes.size(), examples::PUBLISHER_CONNECT.size());
  }
  EXPECT_FALSE(record.framing_broken);
  EXPECT_EQ(record.connections, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SensorpokeEnding,
    testing::Values(
        EndingCase{"answered_then_closed_in_answer", true, BrokerEnd::IN_ANSWER, 0, "", true, 0ms},
        EndingCase{"answered_then_reset", true, BrokerEnd::RESET_AFTER_END, 0, "", true, 0ms},
        // The end of the connection is awaited for its own bound.
        EndingCase{"answered_never_closes", true, BrokerEnd::NEVER, 0, "", true, 1900ms},
        EndingCase{"closed_right_after_the_connack", true, BrokerEnd::CLOSE_WITH_CONNACK, 1,
                   DROPPED, false, 0ms},
        EndingCase{"reset_right_after_the_connack", true, BrokerEnd::RESET_WITH_CONNACK, 1, DROPPED,
                   false, 0ms},
        EndingCase{"ping_unanswered", false, BrokerEnd::IN_ANSWER, 1,
                   "did not answer the PINGREQ within 10 s of the command, so whether it took "
                   "the command is not known",
                   true, 9900ms}),
    named_rows::row_name);

// A broker that answers the CONNECT and drops the connection 20 ms later
// without reading on: nothing of the run after the CONNECT was read, and
// no run may exit 0, whether the end or the reset reaches it first.
TEST(SensorpokeDroppedAfterConnack, NoRunExitsZero) {
  constexpr int RUNS = 6;
  LoopbackListener listener(GROUP_PORT);
  ASSERT_TRUE(listener.is_listening()) << "port " << GROUP_PORT;
  for (int run = 0; run < RUNS; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::thread broker([&listener] {
      LoopbackConnection client = listener.accept(10s);
      std::array<std::uint8_t, 19> connect{};
      if (client.is_open() && client.receive(connect, 10s) > 0) {
        client.send(CONNACK_ACCEPTED);
        std::this_thread::sleep_for(20ms);
        client.drop();
      }
    });
    const ProgramResult result = run_sensorpoke(examples::WORKED_COMMAND);
    broker.join();
    ASSERT_TRUE(result.exited());
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(result.out, examples::WORKED_ECHO);
    EXPECT_TRUE(is_one_line_with(result.err, DROPPED)) << result.err;
  }
}

// A CONNACK that TCP delivers in pieces is one answer: every split point,
// 50 ms apart.
class SensorpokeSplitConnack : public ScriptedBrokerTest,
                               public testing::WithParamInterface<std::size_t> {};

TEST_P(SensorpokeSplitConnack, IsReadWholeAndTheRunExitsZero) {
  const std::size_t split = GetParam();
  broker_.answer_pings(true);
  std::thread answer([this, split] {
    if (broker_.wait_packet_type(CONNECT_TYPE, 1, 10s)) {
      broker_.send(Bytes(CONNACK_ACCEPTED.begin(), CONNACK_ACCEPTED.begin() + split));
      std::this_thread::sleep_for(50ms);
      broker_.send(Bytes(CONNACK_ACCEPTED.begin() + split, CONNACK_ACCEPTED.end()));
    }
  });
  const ProgramResult result = run_sensorpoke(examples::WORKED_COMMAND);
  answer.join();
  ASSERT_TRUE(result.exited());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, examples::WORKED_ECHO);
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(broker_.wait_client_end(5s));
  EXPECT_EQ(broker_.record().bytes, connect_publish_and_ping());
}

INSTANTIATE_TEST_SUITE_P(SplitPoints, SensorpokeSplitConnack, testing::Values(1u, 2u, 3u),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return "after_byte_" + std::to_string(info.param);
                         });

} // namespace
