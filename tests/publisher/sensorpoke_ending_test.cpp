// How the broker ends the connection after the command decides sensorpoke's
// exit status: 0 only when the broker ends its side in order after ours,
// so that it has read the PUBLISH. Against a scripted broker on this
// group's port; the bytes on the wire are the same in every case.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "named_rows.hpp"
#include "sensorpoke_support.hpp"

using namespace std::chrono_literals;

namespace {

using named_rows::PrintTo;

const Bytes CONNACK_ACCEPTED = connack(0);
const std::string DROPPED = "the broker dropped the connection before it took the command";

Bytes connect_then_publish() {
  return join({examples::PUBLISHER_CONNECT, examples::WORKED_PUBLISH});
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
  BrokerEnd end;
  int status;
  std::string err_phrase; // empty: nothing on standard error
  bool publish_arrives;   // the broker reads the PUBLISH before its end
};

class SensorpokeEnding : public ScriptedBrokerTest,
                         public testing::WithParamInterface<EndingCase> {};

TEST_P(SensorpokeEnding, ExitStatusFollowsHowTheBrokerEnded) {
  const EndingCase& c = GetParam();
  broker_.reply_once(CONNECT_TYPE, CONNACK_ACCEPTED);
  if (c.end == BrokerEnd::CLOSE_WITH_CONNACK || c.end == BrokerEnd::RESET_WITH_CONNACK) {
    broker_.end_after_reply(CONNECT_TYPE, c.end == BrokerEnd::RESET_WITH_CONNACK);
  }
  broker_.hold_after_client_end(c.end == BrokerEnd::RESET_AFTER_END || c.end == BrokerEnd::NEVER);
  std::thread reset_later;
  if (c.end == BrokerEnd::RESET_AFTER_END) {
    reset_later = std::thread([this] {
      if (broker_.wait_client_end(10s)) {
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
  // A broker that never ends costs the run the whole wait, and no more.
  if (c.end == BrokerEnd::NEVER) {
    EXPECT_GE(took, 1900ms);
  }
  EXPECT_LT(took, 5s);

  const BrokerRecord record = broker_.record();
  if (c.publish_arrives) {
    EXPECT_EQ(record.bytes, connect_then_publish());
    EXPECT_EQ(record.client_ends, 1);
  } else {
    // Whatever reached the broker before its end is the CONNECT and, at
    // most, the PUBLISH: never any other byte.
    const Bytes all = connect_then_publish();
    ASSERT_LE(record.bytes.size(), all.size());
    EXPECT_TRUE(std::equal(record.bytes.begin(), record.bytes.end(), all.begin()));
    EXPECT_GE(record.bytes.size(), examples::PUBLISHER_CONNECT.size());
  }
  EXPECT_FALSE(record.framing_broken);
  EXPECT_EQ(record.connections, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SensorpokeEnding,
    testing::Values(EndingCase{"closed_in_answer_to_ours", BrokerEnd::IN_ANSWER, 0, "", true},
                    EndingCase{"reset_after_the_publish", BrokerEnd::RESET_AFTER_END, 1,
                               DROPPED + " (a reset after the PUBLISH)", true},
                    EndingCase{"closed_right_after_the_connack", BrokerEnd::CLOSE_WITH_CONNACK, 1,
                               DROPPED, false},
                    EndingCase{"reset_right_after_the_connack", BrokerEnd::RESET_WITH_CONNACK, 1,
                               DROPPED, false},
                    EndingCase{"never_closes", BrokerEnd::NEVER, 1,
                               "did not end the connection within 2000 ms of the command", true}),
    named_rows::row_name);

// A CONNACK that TCP delivers in pieces is one answer: every split point,
// 50 ms apart.
class SensorpokeSplitConnack : public ScriptedBrokerTest,
                               public testing::WithParamInterface<std::size_t> {};

TEST_P(SensorpokeSplitConnack, IsReadWholeAndTheRunExitsZero) {
  const std::size_t split = GetParam();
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
  EXPECT_EQ(broker_.record().bytes, connect_then_publish());
}

INSTANTIATE_TEST_SUITE_P(SplitPoints, SensorpokeSplitConnack, testing::Values(1u, 2u, 3u),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return "after_byte_" + std::to_string(info.param);
                         });

} // namespace
