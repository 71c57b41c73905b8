// sensorpoke started with a standard stream closed, or with standard output
// that cannot be written, against a scripted broker: the broker still gets
// exactly the CONNECT and the PUBLISH, the exit status still tells whether
// the command was delivered, and a failed echo is told on standard error.
// (With mosquitto: sensorpoke_mosquitto_test.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.hpp"

#include "named_rows.hpp"
#include "sensorpoke_support.hpp"

using namespace std::chrono_literals;

namespace {

using named_rows::PrintTo;

const Bytes CONNACK_ACCEPTED = connack(0);
const std::string TOPIC = "546C0E83455C/LIGHT/REQ";
const std::vector<std::string> COMMAND{TOPIC, "1", "2", "3", "4", "5", "6"};
const std::string ECHO = TOPIC + "1\n2\n3\n4\n5\n6\n";
const std::string ECHO_FAILED = "the echo could not be written to standard output";

Bytes connect_publish_and_ping() {
  return join({examples::PUBLISHER_CONNECT, publish(TOPIC, {1, 2, 3, 4, 5, 6}), examples::PINGREQ});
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

struct StreamCase {
  const char* name;
  ChildStreams streams;
  std::string out;      // what the captured standard output holds
  std::string err_line; // empty: nothing on standard error
};

const std::string FAILED_FULL = ECHO_FAILED + " (No space left on device)";
const std::string FAILED_GONE = ECHO_FAILED + " (Broken pipe)";

// A closed stream: the broker's socket must not take its number, so only
// the two packets reach it, never the echo or a diagnostic. Output that
// fails at every write: the command is still delivered, and one line says
// the echo was not written.
const std::vector<StreamCase> STREAM_CASES{
    {"input_closed", closed_streams(true, false, false), ECHO, ""},
    {"output_closed", closed_streams(false, true, false), "", ""},
    {"error_closed", closed_streams(false, false, true), ECHO, ""},
    {"all_closed", closed_streams(true, true, true), "", ""},
    {"output_on_full_device", output_to("/dev/full"), "", FAILED_FULL},
    {"output_reader_gone", reader_gone(), "", FAILED_GONE},
};

// The broker checks every byte it receives.
class SensorpokeStreams : public ScriptedBrokerTest,
                          public testing::WithParamInterface<StreamCase> {};

TEST_P(SensorpokeStreams, OnlyTheTwoPacketsReachTheBrokerAndTheRunIsDelivered) {
  const StreamCase& c = GetParam();
  broker_.reply_once(CONNECT_TYPE, CONNACK_ACCEPTED);
  broker_.answer_pings(true);
  const ProgramResult result = run_program(POKE_PATH, at_broker(COMMAND), 20s, c.streams);
  ASSERT_TRUE(result.exited()) << "signal " << result.signal;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, c.out);
  if (c.err_line.empty()) {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_TRUE(is_one_line_with(result.err, c.err_line)) << result.err;
  }
  ASSERT_TRUE(broker_.wait_client_end(5s));
  const BrokerRecord record = broker_.record();
  EXPECT_EQ(record.bytes, connect_publish_and_ping());
  EXPECT_FALSE(record.framing_broken);
  EXPECT_EQ(record.client_resets, 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, SensorpokeStreams, testing::ValuesIn(STREAM_CASES),
                         named_rows::row_name);

// Standard output a non-blocking pipe of 4 KiB whose reader stops for 3 s
// from the start, and a topic of 20,000 bytes, too long to publish, so that
// the echo cannot go out at once. While the broker is there the echo waits
// for room and arrives whole, as through a blocking pipe. With no broker,
// whose end would be waited for, the wait is given up at once and the
// line says the output had no room; what the pipe took stays.
struct HeldOutputCase {
  const char* name;
  bool broker_listens;
  std::string out_before;   // what comes before the echo
  std::string failure_line; // the failure's line, after the echo's, if any
  bool echo_whole;
};

const std::string LONG_TOPIC(20000, 't');
const std::string TOO_LONG_LINE =
    "sensorpoke: the topic of 20000 bytes is too long to publish (at most 189): nothing sent\n";

class SensorpokeHeldOutput : public ScriptedBrokerTest,
                             public testing::WithParamInterface<HeldOutputCase> {};

TEST_P(SensorpokeHeldOutput, EchoWaitsForRoomWhileTheBrokerIsThere) {
  const HeldOutputCase& c = GetParam();
  if (c.broker_listens) {
    broker_.reply_once(CONNECT_TYPE, CONNACK_ACCEPTED);
  } else {
    broker_.stop_listening();
  }
  ChildStreams streams;
  streams.out_nonblocking = true;
  streams.out_pipe_size = 4096;
  StartedProgram poke(POKE_PATH, at_broker({LONG_TOPIC, "1", "2", "3", "4", "5", "6"}), streams);
  ASSERT_TRUE(poke.started());
  poke.hold_output(3s);
  ASSERT_TRUE(poke.wait_exit(20s));
  poke.stop();
  const ProgramResult result = poke.result();
  expect_exit_status(result, 1);
  const std::string whole = c.out_before + LONG_TOPIC + "1\n2\n3\n4\n5\n6\n";
  if (c.echo_whole) {
    EXPECT_EQ(result.out, whole);
    EXPECT_EQ(result.err, c.failure_line);
  } else {
    EXPECT_LT(result.out.size(), whole.size());
    EXPECT_EQ(result.out, whole.substr(0, result.out.size()));
    EXPECT_EQ(result.err, "sensorpoke: " + ECHO_FAILED + " (Resource temporarily unavailable)\n" +
                              c.failure_line);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SensorpokeHeldOutput,
    testing::Values(HeldOutputCase{"broker_there", true, "", TOO_LONG_LINE, true},
                    HeldOutputCase{"no_broker", false, "Error\n",
                                   "sensorpoke: broker at " + BROKER_TEXT + " not reachable\n",
                                   false}),
    named_rows::row_name);

using SensorpokeShortReader = ScriptedBrokerTest;

// A reader that leaves after the first byte, as in a shell pipeline: the
// command is delivered whether or not a later write of the echo met the
// closed pipe, and a failed write is told in the one line.
TEST_F(SensorpokeShortReader, HeadOfOneByteDoesNotStopTheCommand) {
  broker_.reply_once(CONNECT_TYPE, CONNACK_ACCEPTED);
  broker_.answer_pings(true);
  std::vector<std::string> args{"-c", "set -o pipefail; \"$0\" \"$@\" | head -c 1", POKE_PATH};
  const std::vector<std::string> command = at_broker(COMMAND);
  args.insert(args.end(), command.begin(), command.end());
  const ProgramResult result = run_program("/bin/bash", args, 20s);
  ASSERT_TRUE(result.exited());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, TOPIC.substr(0, 1));
  if (!result.err.empty()) {
    EXPECT_TRUE(is_one_line_with(result.err, ECHO_FAILED + " (Broken pipe)")) << result.err;
  }
  ASSERT_TRUE(broker_.wait_client_end(5s));
  EXPECT_EQ(broker_.record().bytes, connect_publish_and_ping());
}

} // namespace
