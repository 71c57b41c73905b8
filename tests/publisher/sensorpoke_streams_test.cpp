// sensorpoke started with a standard stream closed, or with standard output
// that cannot be written: the broker still gets exactly the CONNECT and the
// PUBLISH, the exit status still tells whether the command was delivered,
// and a failed echo is told on standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mosquitto.hpp"
#include "sensorpoke_support.hpp"

using namespace std::chrono_literals;

namespace {

const Bytes CONNACK_ACCEPTED{0x20, 0x02, 0x00, 0x00};
const std::string TOPIC = "546C0E83455C/LIGHT/REQ";
const std::vector<std::string> COMMAND{TOPIC, "1", "2", "3", "4", "5", "6"};
const std::string ECHO = TOPIC + "1\n2\n3\n4\n5\n6\n";
const std::string ECHO_FAILED = "the echo could not be written to standard output";

Bytes connect_then_publish() {
  Bytes bytes = CONNECT_BYTES;
  const Bytes publish_head{0x30, 0x1E, 0x00, 0x16};
  bytes.insert(bytes.end(), publish_head.begin(), publish_head.end());
  bytes.insert(bytes.end(), TOPIC.begin(), TOPIC.end());
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5, 6});
  return bytes;
}

struct ClosedStreamCase {
  const char* name;
  ChildStreams streams;
  std::string out; // what the captured standard output holds
};

void PrintTo(const ClosedStreamCase& c, std::ostream* os) {
  *os << c.name;
}

ChildStreams closing(bool input, bool output, bool error) {
  ChildStreams streams;
  streams.close_in = input;
  streams.close_out = output;
  streams.close_err = error;
  return streams;
}

const std::vector<ClosedStreamCase> CLOSED_STREAMS{
    {"input_closed", closing(true, false, false), ECHO},
    {"output_closed", closing(false, true, false), ""},
    {"error_closed", closing(false, false, true), ECHO},
    {"all_closed", closing(true, true, true), ""},
};

// The broker checks every byte: only the two well-formed packets arrive,
// never the echo or a diagnostic written into the connection.
class SensorpokeClosedStream : public testing::TestWithParam<ClosedStreamCase> {};

TEST_P(SensorpokeClosedStream, OnlyTheTwoPacketsReachTheBroker) {
  const ClosedStreamCase& c = GetParam();
  FakeBroker broker(POKE_PORT);
  ASSERT_TRUE(broker.is_listening());
  broker.reply_once(CONNECT_TYPE, CONNACK_ACCEPTED);
  const ProgramResult result = run_program(SENSORPOKE, COMMAND, 20s, c.streams);
  ASSERT_TRUE(result.exited()) << "signal " << result.signal;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(broker.wait_client_end(5s));
  const BrokerRecord record = broker.record();
  EXPECT_EQ(record.bytes, connect_then_publish());
  EXPECT_FALSE(record.framing_broken);
  EXPECT_EQ(record.client_resets, 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, SensorpokeClosedStream, testing::ValuesIn(CLOSED_STREAMS),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadOutputCase {
  const char* name;
  ChildStreams streams;
  const char* reason; // the system's words for the failed write
};

void PrintTo(const BadOutputCase& c, std::ostream* os) {
  *os << c.name;
}

ChildStreams output_to(const std::string& file) {
  ChildStreams streams;
  streams.out_file = file;
  return streams;
}

ChildStreams reader_gone() {
  ChildStreams streams;
  streams.out_reader_gone = true;
  return streams;
}

// Standard output fails at every write: the command still goes out and is
// delivered, and one line says the echo was not written.
class SensorpokeBadOutput : public testing::TestWithParam<BadOutputCase> {};

TEST_P(SensorpokeBadOutput, TheCommandIsStillDeliveredAndTheFailureTold) {
  const BadOutputCase& c = GetParam();
  FakeBroker broker(POKE_PORT);
  ASSERT_TRUE(broker.is_listening());
  broker.reply_once(CONNECT_TYPE, CONNACK_ACCEPTED);
  const ProgramResult result = run_program(SENSORPOKE, COMMAND, 20s, c.streams);
  ASSERT_TRUE(result.exited()) << "signal " << result.signal;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(is_one_line_with(result.err, ECHO_FAILED + " (" + c.reason + ")")) << result.err;
  ASSERT_TRUE(broker.wait_client_end(5s));
  EXPECT_EQ(broker.record().bytes, connect_then_publish());
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, SensorpokeBadOutput,
    testing::Values(BadOutputCase{"full_device", output_to("/dev/full"), "No space left on device"},
                    BadOutputCase{"reader_gone", reader_gone(), "Broken pipe"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader that leaves after the first byte, as in a shell pipeline: the
// command is delivered whether or not a later write of the echo met the
// closed pipe, and a failed write is told in the one line.
TEST(SensorpokeShortReader, HeadOfOneByteDoesNotStopTheCommand) {
  FakeBroker broker(POKE_PORT);
  ASSERT_TRUE(broker.is_listening());
  broker.reply_once(CONNECT_TYPE, CONNACK_ACCEPTED);
  std::vector<std::string> args{"-c", "set -o pipefail; \"$0\" \"$@\" | head -c 1", SENSORPOKE};
  args.insert(args.end(), COMMAND.begin(), COMMAND.end());
  const ProgramResult result = run_program("/bin/bash", args, 20s);
  ASSERT_TRUE(result.exited());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, TOPIC.substr(0, 1));
  if (!result.err.empty()) {
    EXPECT_TRUE(is_one_line_with(result.err, ECHO_FAILED + " (Broken pipe)")) << result.err;
  }
  ASSERT_TRUE(broker.wait_client_end(5s));
  EXPECT_EQ(broker.record().bytes, connect_then_publish());
}

// Through mosquitto: with any standard stream closed, the command reaches
// a subscriber and the run exits 0.
class SensorpokeClosedStreamMosquitto : public testing::Test {
protected:
  void SetUp() override {
    if (!Mosquitto::available()) {
      GTEST_SKIP() << Mosquitto::missing_reason();
    }
    ASSERT_FALSE(port_accepts(POKE_PORT)) << "something listens on port " << POKE_PORT;
    broker_ = std::make_unique<Mosquitto>(POKE_PORT);
    ASSERT_TRUE(broker_->start()) << broker_->log();
  }

  std::unique_ptr<Mosquitto> broker_;
};

TEST_F(SensorpokeClosedStreamMosquitto, EveryCommandArrives) {
  const int runs = static_cast<int>(CLOSED_STREAMS.size()) + 1;
  auto sub = start_mosquitto_sub(POKE_PORT, TOPIC, runs, {"-F", "%x", "-i", "streams-sub"});
  ASSERT_TRUE(broker_->wait_log_contains("streams-sub 0 " + TOPIC, 10s)) << broker_->log();
  std::string expected;
  int run = 0;
  std::vector<ClosedStreamCase> cases = CLOSED_STREAMS;
  cases.push_back({"full_device", output_to("/dev/full"), ""});
  for (const ClosedStreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string last = std::to_string(++run);
    const ProgramResult result =
        run_program(SENSORPOKE, {TOPIC, "1", "2", "3", "4", "5", last}, 20s, c.streams);
    ASSERT_TRUE(result.exited());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    expected += "01020304050" + last + "\n";
  }
  ASSERT_TRUE(sub->wait_exit(10s)) << "received so far:\n" << sub->out();
  EXPECT_EQ(sub->result().out, expected);
}

} // namespace
