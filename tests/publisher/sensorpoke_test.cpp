// The real sensorpoke against a scripted broker on this group's port: what
// it prints, the bytes the broker receives, how its stream ends, its exit
// status and its error line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "named_rows.hpp"
#include "sensorpoke_support.hpp"
#include "system_calls.hpp"

using namespace std::chrono_literals;

namespace {

using named_rows::PrintTo;

using examples::WORKED_COMMAND;
using examples::WORKED_ECHO;
using examples::WORKED_PUBLISH;
using mqtt_bytes::packet;

const Bytes CONNACK_ACCEPTED = connack(0);
const Bytes ONE_TO_SIX{1, 2, 3, 4, 5, 6};

// A CONNACK-typed answer of `remaining` body bytes, the first two 00 00.
Bytes connack_of_length(std::size_t remaining) {
  // The second body byte is the return code, and zero means accepted. The 197-byte answer can
  // therefore end in exit status 0, and only its length sets the 198-byte one apart.
  return packet(0x20, Bytes(remaining, 0x00));
}

std::vector<std::string> args_of(const std::string& topic, std::vector<std::string> bytes) {
  // The list is taken by value, so putting the topic in front changes this copy alone: "t" and
  // {"1", "2"} give {"t", "1", "2"}.
  bytes.insert(bytes.begin(), topic);
  return bytes;
}

// One byte apart, these two pin the topic limit: 189 bytes are published, 190 are refused.
const std::string TOPIC_189(189, 'q');
const std::string TOPIC_190(190, 'q');

struct PokeCase {
  const char* name;
  Bytes answer; // the broker's reply to the CONNECT
  std::vector<std::string> args;
  // The echo puts no separator between the topic and the first value, and shows each hexadecimal
  // argument in decimal: "demo/cmd" with 1 first and 77 last starts "demo/cmd1" and ends "119".
  std::string out;
  // Empty when no PUBLISH may follow, as for the topic of 190 bytes.
  Bytes after_connect; // what the broker receives after the CONNECT
  int status;
  std::string err_phrase;        // empty: nothing on standard error
  bool answer_read_whole = true; // else the close may come as a reset
};

class SensorpokeRun : public ScriptedBrokerTest, public testing::WithParamInterface<PokeCase> {};

TEST_P(SensorpokeRun, PrintsSendsAndExitsAsExpected) {
  const PokeCase& c = GetParam();
  broker_.reply_once(CONNECT_TYPE, c.answer);
  broker_.answer_pings(true);

  const ProgramResult result = run_sensorpoke(c.args);
  ASSERT_TRUE(result.exited()) << "timed out: " << result.timed_out << " signal " << result.signal;
  EXPECT_EQ(result.exit_code, c.status);
  EXPECT_EQ(result.out, c.out);
  if (c.err_phrase.empty()) {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_TRUE(is_one_line_with(result.err, c.err_phrase)) << result.err;
  }

  ASSERT_TRUE(broker_.wait_client_end(5s)) << "the program did not end its stream";
  const BrokerRecord record = broker_.record();
  // A run that has not failed by then proves its PUBLISH by a PINGREQ.
  const Bytes proof = c.status == 0 ? examples::PINGREQ : Bytes{};
  EXPECT_EQ(record.bytes, join({examples::PUBLISHER_CONNECT, c.after_connect, proof}));
  EXPECT_EQ(record.connections, 1);
  if (c.answer_read_whole) {
    EXPECT_EQ(record.client_ends, 1);
    EXPECT_EQ(record.client_resets, 0);
  }
}

// The exchange takes the calls it needs: the CONNACK that came whole in
// one recv (as the PINGRESP and the end), the echo in one write, the send
// side shut once, no acknowledgement asked for (every answer of the
// broker's is followed by a packet of the program's own, which carries
// it), Nagle's algorithm off once (the PINGREQ would wait for the broker's
// delayed acknowledgement of the PUBLISH), and no look at how the
// connection ended once the PINGRESP is in.
TEST_F(ScriptedBrokerTest, SensorpokeTakesTheCallsItNeeds) {
  if (programs_emulated() || !system_calls::can_trace()) {
    GTEST_SKIP() << "needs strace and a native build";
  }
  broker_.reply_once(CONNECT_TYPE, CONNACK_ACCEPTED);
  broker_.answer_pings(true);
  const system_calls::TraceFile trace_file("sensorpoke");
  const ProgramResult result = run_program(
      system_calls::STRACE,
      system_calls::traced(trace_file.path(), "recvfrom,write,shutdown,setsockopt,getsockopt,poll",
                           POKE_PATH, at_broker(WORKED_COMMAND)),
      20s);
  ASSERT_TRUE(result.exited());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, WORKED_ECHO);
  const system_calls::Trace trace = system_calls::read_trace(trace_file.path());
  EXPECT_EQ(trace.count("recvfrom("), 3);
  EXPECT_EQ(trace.count("write(1, "), 1);
  EXPECT_EQ(trace.count("shutdown("), 1);
  EXPECT_EQ(trace.count("setsockopt("), 1);
  EXPECT_EQ(trace.count_with("TCP_NODELAY"), 1);
  EXPECT_EQ(trace.count("getsockopt("), 0);
  // The look at the standard streams, the connect's, the CONNACK's, the
  // look before the PUBLISH, the PINGRESP's and the end's.
  EXPECT_EQ(trace.count("poll("), 6);
}

// Arguments are read as hexadecimal up to the first character that does not fit, and the low byte
// is kept: 1ff gives 255, -1 gives 255, 12g gives 18 and g gives 0. Values outside the signed
// 32-bit range are clamped first: 80000000 becomes 7fffffff, so 255 and not 0, and -ffffffffff
// becomes -80000000, so 0. The argument counts in the row names include the program itself, so
// nine means a topic and seven values. Values after the sixth are echoed but stay out of the
// payload.
INSTANTIATE_TEST_SUITE_P(
    Commands, SensorpokeRun,
    testing::Values(
        PokeCase{"worked_example", CONNACK_ACCEPTED, WORKED_COMMAND, WORKED_ECHO, WORKED_PUBLISH, 0,
                 ""},
        PokeCase{"nine_arguments", CONNACK_ACCEPTED,
                 args_of("demo/cmd", {"1", "2", "3", "4", "5", "6", "77"}),
                 "demo/cmd1\n2\n3\n4\n5\n6\n119\n", publish("demo/cmd", ONE_TO_SIX), 0, ""},
        PokeCase{"ten_arguments", CONNACK_ACCEPTED,
                 args_of("demo/cmd", {"1", "2", "3", "4", "5", "6", "7", "8"}),
                 "demo/cmd1\n2\n3\n4\n5\n6\n7\n8\n", publish("demo/cmd", ONE_TO_SIX), 0, ""},
        // A topic that no broker takes still goes out as given, and the
        // run says which rule it breaks.
        PokeCase{"empty_topic", CONNACK_ACCEPTED, args_of("", {"1", "2", "3", "4", "5", "6"}),
                 "1\n2\n3\n4\n5\n6\n", publish("", ONE_TO_SIX), 1, "the topic is empty"},
        PokeCase{"topic_with_plus", CONNACK_ACCEPTED,
                 args_of("a/+/b", {"1", "2", "3", "4", "5", "6"}), "a/+/b1\n2\n3\n4\n5\n6\n",
                 publish("a/+/b", ONE_TO_SIX), 1, "the wildcard '+' (byte 3)"},
        PokeCase{"topic_plus_alone", CONNACK_ACCEPTED, args_of("+", {"1", "2", "3", "4", "5", "6"}),
                 "+1\n2\n3\n4\n5\n6\n", publish("+", ONE_TO_SIX), 1, "the wildcard '+' (byte 1)"},
        PokeCase{"topic_with_hash", CONNACK_ACCEPTED,
                 args_of("a/#", {"1", "2", "3", "4", "5", "6"}), "a/#1\n2\n3\n4\n5\n6\n",
                 publish("a/#", ONE_TO_SIX), 1, "the wildcard '#' (byte 3)"},
        PokeCase{"topic_not_utf8", CONNACK_ACCEPTED,
                 args_of("t/\xFF\xFE", {"1", "2", "3", "4", "5", "6"}),
                 "t/\xFF\xFE"
                 "1\n2\n3\n4\n5\n6\n",
                 publish("t/\xFF\xFE", ONE_TO_SIX), 1, "not valid UTF-8 (from byte 3)"},
        PokeCase{"topic_utf8", CONNACK_ACCEPTED,
                 args_of("t/\xC3\xA9", {"1", "2", "3", "4", "5", "6"}),
                 "t/\xC3\xA9"
                 "1\n2\n3\n4\n5\n6\n",
                 publish("t/\xC3\xA9", ONE_TO_SIX), 0, ""},
        PokeCase{"hex_modulo_and_junk", CONNACK_ACCEPTED,
                 args_of("t", {"100", "1ff", "-1", "0x41", "g", "12g"}),
                 "t0\n255\n255\n65\n0\n18\n", publish("t", {0x00, 0xFF, 0xFF, 0x41, 0x00, 0x12}), 0,
                 ""},
        PokeCase{"hex_signs_space_clamps", CONNACK_ACCEPTED,
                 args_of("t", {"-0x80", " \t7", "7fffffff", "80000000", "-ffffffffff", "0x"}),
                 "t128\n7\n255\n255\n0\n0\n", publish("t", {0x80, 0x07, 0xFF, 0xFF, 0x00, 0x00}), 0,
                 ""},
        PokeCase{"topic_of_189_bytes", CONNACK_ACCEPTED,
                 args_of(TOPIC_189, {"1", "2", "3", "4", "5", "6"}),
                 TOPIC_189 + "1\n2\n3\n4\n5\n6\n", publish(TOPIC_189, ONE_TO_SIX), 0, ""},
        PokeCase{"topic_of_190_bytes",
                 CONNACK_ACCEPTED,
                 args_of(TOPIC_190, {"1", "2", "3", "4", "5", "6"}),
                 TOPIC_190 + "1\n2\n3\n4\n5\n6\n",
                 {},
                 1,
                 "topic of 190 bytes is too long"},
        // A refusal prints nothing on standard output and the PUBLISH still goes.
        PokeCase{"refused_return_code_5",
                 {0x20, 0x02, 0x00, 0x05},
                 WORKED_COMMAND,
                 WORKED_ECHO,
                 WORKED_PUBLISH,
                 1,
                 "refused the connection, return code 5"},
        PokeCase{"answer_not_a_connack",
                 {0x90, 0x03, 0x00, 0x01, 0x00},
                 WORKED_COMMAND,
                 "Error\n" + WORKED_ECHO,
                 WORKED_PUBLISH,
                 1,
                 "not a CONNACK (packet type 9)"},
        // 197 body bytes fill the buffer exactly: read whole, and a CONNACK.
        PokeCase{"answer_of_197_bytes", connack_of_length(197), WORKED_COMMAND, WORKED_ECHO,
                 WORKED_PUBLISH, 0, ""},
        PokeCase{"answer_of_198_bytes", connack_of_length(198), WORKED_COMMAND,
                 "Error\n" + WORKED_ECHO, WORKED_PUBLISH, 1, "too long (remaining length 198",
                 false},
        // The broker stays silent after the first bytes: the answer's
        // one-second wait runs out.
        PokeCase{"answer_incomplete",
                 {0x20, 0x02, 0x00},
                 WORKED_COMMAND,
                 "Error\n" + WORKED_ECHO,
                 WORKED_PUBLISH,
                 1,
                 "did not reach its announced length in time"},
        PokeCase{"connack_without_return_code",
                 {0x20, 0x00},
                 WORKED_COMMAND,
                 WORKED_ECHO,
                 WORKED_PUBLISH,
                 1,
                 "CONNACK carries no return code"}),
    named_rows::row_name);

TEST(SensorpokeUnreachable, PrintsErrorFirstAtOnceAndNamesTheBroker) {
  ASSERT_FALSE(port_accepts(GROUP_PORT)) << "something listens on port " << GROUP_PORT;
  // What a run costs that touches no network (under an emulator, most of
  // a run), so that only the wait is left of the time below.
  auto start = Clock::now();
  ASSERT_EQ(run_program(POKE_PATH, {"--version"}, 20s).exit_code, 0);
  const auto start_up = Clock::now() - start;
  start = Clock::now();
  const ProgramResult result = run_sensorpoke(WORKED_COMMAND);
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(result.exited());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "Error\n" + WORKED_ECHO);
  const std::string where = "127.0.0.1:" + std::to_string(GROUP_PORT) + " not reachable";
  EXPECT_TRUE(is_one_line_with(result.err, where)) << result.err;
  // A one-second wait for the CONNACK would show here.
  EXPECT_LT(elapsed - start_up, 900ms);
}

// The unreachable broker is what gives this test its meaning: a run that tried to connect before
// counting its arguments would print "Error" and exit 1, not 2 with an empty standard output.
TEST(SensorpokeUnreachable, WrongArgumentCountStillExitsTwo) {
  ASSERT_FALSE(port_accepts(GROUP_PORT)) << "something listens on port " << GROUP_PORT;
  const ProgramResult result = run_sensorpoke({"demo/cmd", "1"});
  ASSERT_TRUE(result.exited());
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(is_one_line_with(result.err, examples::USAGE_LINE)) << result.err;
}

using SensorpokeSilentBroker = ScriptedBrokerTest;

TEST_F(SensorpokeSilentBroker, PrintsErrorAfterAboutASecondAndStillPublishes) {
  StartedProgram poke(POKE_PATH, at_broker(WORKED_COMMAND));
  ASSERT_TRUE(poke.started());
  ASSERT_TRUE(poke.wait_exit(10s));
  const ProgramResult result = poke.result();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "Error\n" + WORKED_ECHO);
  EXPECT_TRUE(is_one_line_with(result.err, "no answer from the broker in time")) << result.err;
  const auto lines = poke.out_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text, "Error");
  EXPECT_GE(lines[0].time - poke.start_time(), 900ms);
  ASSERT_TRUE(broker_.wait_client_end(5s));
  EXPECT_EQ(broker_.record().bytes, join({examples::PUBLISHER_CONNECT, WORKED_PUBLISH}));
}

// The broker drops the connection instead of answering: told apart from
// silence on standard error, the same on standard output.
class SensorpokeDroppedConnection : public ScriptedBrokerTest,
                                    public testing::WithParamInterface<bool> {};

TEST_P(SensorpokeDroppedConnection, PrintsErrorAndSaysTheConnectionEnded) {
  const bool reset = GetParam();
  StartedProgram poke(POKE_PATH, at_broker(WORKED_COMMAND));
  ASSERT_TRUE(broker_.wait_packet_type(CONNECT_TYPE, 1, 5s));
  ASSERT_TRUE(reset ? broker_.reset_connection() : broker_.close_connection());
  ASSERT_TRUE(poke.wait_exit(10s));
  const ProgramResult result = poke.result();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "Error\n" + WORKED_ECHO);
  EXPECT_TRUE(is_one_line_with(result.err, "ended the connection without an answer")) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Ends, SensorpokeDroppedConnection, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           // Without this generator the two cases would be listed by index, as 0
                           // and 1; false becomes "closed" and true "reset".
                           return std::string(info.param ? "reset" : "closed");
                         });

} // namespace
