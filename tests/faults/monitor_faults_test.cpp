// sensorwatch against what a paused process, a hard-pressed reader of its
// output and a broker that breaks MQTT's framing do to it: a stop longer
// than the keep-alive, a malformed length field, a standard output closed
// at start or non-blocking and full, reports too long for the buffer, a
// CONNACK cut in two by a long gap, and the line that tells why the link
// went down. Every expected line is written out here, the words that all
// give-up lines share and those that all notices of a refused PUBLISH
// share once each.
#include "faults_fixture.hpp"
#include "monitor_loop.hpp"
#include "named_rows.hpp"

namespace {

using named_rows::PrintTo;

const Bytes WHOLE_LIGHT = publish("546C0E83455C/LIGHT/RES", LIGHT_REPORT);

// "sensorwatch: REASON at 127.0.0.1:PORT; exiting\n", the broker as the
// group's programs are built for it.
std::string gave_up_line(const std::string& reason) {
  return "sensorwatch: " + reason + " at " + BROKER_TEXT + "; exiting\n";
}

// `lines` and one more.
std::vector<std::string> join_lines(std::vector<std::string> lines, const std::string& more) {
  lines.push_back(more);
  return lines;
}

using PausedMonitor = ScriptedBrokerTest;

// Stopped for longer than the 30 s the monitor gives the broker's answer
// (as by Ctrl-Z and fg), the monitor wakes to the broker's PINGRESP
// waiting in its socket: it runs on and prints, without a word on
// standard error.
TEST_F(PausedMonitor, RunsOnAndPrintsAfterAThirtyOneSecondStop) {
  if (programs_emulated()) {
    GTEST_SKIP()
        << "natively only: a stop must outlast the keep-alive, and no shorter case shows it";
  }
  script_good_broker();
  start_watch();
  wait_for_loop();
  watch_->suspend_for(31s);
  EXPECT_FALSE(watch_->wait_exit(3s)) << watch_->err();
  ASSERT_TRUE(broker_.send(WHOLE_LIGHT));
  ASSERT_TRUE(watch_->wait_out_contains(LIGHT_LINE, SOON)) << watch_->err();
  EXPECT_FALSE(watch_->has_exited()) << watch_->err();
  watch_->stop();
  EXPECT_EQ(watch_->out(), "Rx Mac: a 0 ff 12 34 56 Status: 1, Light value: 300\n");
  EXPECT_EQ(watch_->err(), "");
}

struct MalformedCase {
  const char* name;
  bool as_the_connack; // else in the loop
};

class MalformedLength : public ScriptedBrokerTest,
                        public testing::WithParamInterface<MalformedCase> {};

// A fourth length byte with its continuation bit set announces a fifth,
// which MQTT does not allow: the monitor ends as for a broken link, within
// a second of the fifth byte, instead of dropping every later byte as the
// body of a packet of 268 MB. The PINGRESP after it is not read.
TEST_P(MalformedLength, EndsTheMonitorWithOneLine) {
  const MalformedCase& c = GetParam();
  const Bytes four_of_five{0x30, 0x80, 0x80, 0x80, 0x80};
  if (c.as_the_connack) {
    broker_.reply_once(CONNECT_TYPE, {0x20});
    broker_.reply_every(SUBSCRIBE_TYPE, suback(0));
    start_watch();
    ASSERT_TRUE(broker_.wait_packet_type(CONNECT_TYPE, 1, SOON));
    ASSERT_TRUE(broker_.send(Bytes(four_of_five.begin() + 1, four_of_five.end())));
  } else {
    script_good_broker();
    start_watch();
    wait_for_loop();
    broker_.answer_pings(false);
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(broker_.send(four_of_five));
  }
  const auto fourth = Clock::now();
  // The monitor need not wait for the fifth length byte; when it is still
  // there 300 ms later, the fifth goes out, with a PINGRESP behind it.
  if (!watch_->wait_exit(300ms)) {
    broker_.send({0x01, 0xD0, 0x00});
    ASSERT_TRUE(watch_->wait_exit(SOON)) << watch_->err();
  }
  std::printf("ended within %.0f ms of the fourth length byte, which announced a fifth\n",
              std::chrono::duration<double, std::milli>(Clock::now() - fourth).count());
  const ProgramResult result = watch_->result();
  expect_exit_status(result, 1);
  EXPECT_EQ(result.err, gave_up_line("the broker sent a malformed packet (a remaining length "
                                     "that runs past four bytes)"));
  EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(Phases, MalformedLength,
                         testing::Values(MalformedCase{"as_the_connack", true},
                                         MalformedCase{"in_the_loop", false}),
                         named_rows::row_name);

using ClosedOutput = ScriptedBrokerTest;

// With standard output closed the monitor has no work: it says so and
// exits 2 before it connects.
TEST_F(ClosedOutput, EndsTheMonitorBeforeItConnects) {
  script_good_broker();
  const ProgramResult result =
      run_program(WATCH_PATH, at_broker(), SOON, closed_streams(false, true, false));
  expect_exit_status(result, 2);
  EXPECT_EQ(result.err, "sensorwatch: standard output is closed, so the report lines would go "
                        "nowhere; exiting\n");
  EXPECT_EQ(broker_.record().connections, 0);
}

struct RefusedCase {
  const char* name;
  Bytes packet;
  std::string told; // what its notice tells of the packet; empty: standard error stays empty
};

// "sensorwatch: PUBLISH TOLD is longer than the 200-byte buffer; not
// shown\n", the notice of a refused PUBLISH.
std::string refused_line(const std::string& told) {
  return "sensorwatch: PUBLISH " + told + " is longer than the 200-byte buffer; not shown\n";
}

class RefusedReport : public MonitorLoopTest, public testing::WithParamInterface<RefusedCase> {};

// A PUBLISH too long for the buffer is dropped whole, as before, and told
// on standard error with its remaining length and, when its first bytes
// hold it, its topic; the monitor runs on.
TEST_P(RefusedReport, IsToldOnStandardError) {
  const RefusedCase& c = GetParam();
  run_loop_through({c.packet});
  EXPECT_EQ(watch_->out(), MARKER_LINE);
  EXPECT_EQ(watch_->err(), c.told.empty() ? "" : refused_line(c.told));
}

// A PUBLISH of `size` body bytes: topic length, topic, zeros.
Bytes long_publish(const std::string& topic, std::size_t size) {
  Bytes body{static_cast<std::uint8_t>(topic.size() >> 8), static_cast<std::uint8_t>(topic.size())};
  body.insert(body.end(), topic.begin(), topic.end());
  body.resize(size, 0x00);
  return join({{0x30, static_cast<std::uint8_t>(0x80 | (size & 0x7F)),
                static_cast<std::uint8_t>(size >> 7)},
               body});
}

INSTANTIATE_TEST_SUITE_P(
    Packets, RefusedReport,
    testing::Values(
        RefusedCase{"light_report_of_250_bytes", long_publish("546C0E83455C/LIGHT/RES", 250),
                    "on topic \"546C0E83455C/LIGHT/RES\" with a remaining length of 250 bytes"},
        RefusedCase{"one_byte_over_the_buffer", long_publish("546C0E83455C/IO/RES", 198),
                    "on topic \"546C0E83455C/IO/RES\" with a remaining length of 198 bytes"},
        RefusedCase{"topic_of_no_subscription", long_publish("plant/other", 4000),
                    "on topic \"plant/other\" with a remaining length of 4000 bytes"},
        // Bytes outside printable ASCII are shown by their value.
        RefusedCase{"topic_with_a_carriage_return", long_publish("a\r\"b\"", 300),
                    "on topic \"a\\x0D\\x22b\\x22\" with a remaining length of 300 bytes"},
        // A topic length that runs past the buffer: no topic to tell.
        RefusedCase{"topic_past_the_buffer",
                    join({{0x30, 0x90, 0x03, 0x01, 0x90}, Bytes(398, 'a')}),
                    "with a remaining length of 400 bytes"},
        // A topic that fills the buffer is still told; one byte more and
        // it is not.
        RefusedCase{"topic_filling_the_buffer", long_publish(std::string(198, 't'), 300),
                    "on topic \"" + std::string(198, 't') +
                        "\" with a remaining length of 300 bytes"},
        RefusedCase{"topic_one_byte_past_the_buffer", long_publish(std::string(199, 't'), 300),
                    "with a remaining length of 300 bytes"},
        // The longest notice: every byte of such a topic escaped.
        RefusedCase{"topic_filling_the_buffer_escaped", long_publish(std::string(198, '\x7F'), 300),
                    [] {
                      std::string told = "on topic \"";
                      for (int i = 0; i < 198; ++i) {
                        told += "\\x7F";
                      }
                      return told + "\" with a remaining length of 300 bytes";
                    }()},
        // A backslash is escaped too, so that a topic's own "\x41" is not
        // taken for an escaped byte.
        RefusedCase{"topic_with_a_backslash", long_publish("a\\x41", 300),
                    "on topic \"a\\x5Cx41\" with a remaining length of 300 bytes"},
        // Only a PUBLISH is told.
        RefusedCase{"suback_of_250_bytes", join({{0x90, 0xFA, 0x01}, Bytes(250, 0x00)}), ""}),
    named_rows::row_name);

using StalledOutput = MonitorLoopTest;

// Standard output a non-blocking pipe of 4 KiB whose reader stops for 3 s
// while 300 reports come: the monitor waits for room when the pipe is full
// and goes on; every line arrives once, in order, and nothing is said on
// standard error.
TEST_F(StalledOutput, NonBlockingOutputLosesNothing) {
  script_good_broker();
  watch_ = std::make_unique<StartedProgram>(WATCH_PATH, at_broker(),
                                            monitor_loop::small_nonblocking_output());
  ASSERT_TRUE(watch_->started());
  wait_for_loop();
  expect_stalled_output_loses_nothing("");
}

struct BlockedEndCase {
  const char* name;
  bool reset;
  const char* reason;
};

class EndBehindBlockedOutput : public MonitorLoopTest,
                               public testing::WithParamInterface<BlockedEndCase> {};

// Standard output a non-blocking pipe of 4 KiB whose reader has stopped,
// and 300 reports: the pipe fills, most of them wait unread in the socket,
// and then the broker ends. The monitor tells that end from behind them
// and exits with status 1 within a few seconds, not when the reader comes
// back (here after 90 s).
TEST_P(EndBehindBlockedOutput, EndsTheMonitorWithinSeconds) {
  const BlockedEndCase& c = GetParam();
  script_good_broker();
  watch_ = std::make_unique<StartedProgram>(WATCH_PATH, at_broker(),
                                            monitor_loop::small_nonblocking_output());
  ASSERT_TRUE(watch_->started());
  wait_for_loop();
  watch_->hold_output(90s);
  ASSERT_TRUE(broker_.send(monitor_loop::counted_burst(300).bytes));
  // Long enough for the pipe to fill and the monitor to wait for room.
  std::this_thread::sleep_for(3s);
  const long unread = monitor_loop::unread_socket_bytes(watch_->pid());
  const auto ended = Clock::now();
  ASSERT_TRUE(c.reset ? broker_.reset_connection() : broker_.close_connection());
  bool exited = false;
  while (!exited && Clock::now() - ended < 10s) {
    std::this_thread::sleep_for(100ms);
    exited = monitor_loop::process_ended(watch_->pid());
  }
  std::printf("%s %.1f s after the broker's end, %ld bytes unread in its socket at the end\n",
              exited ? "ended" : "still running",
              std::chrono::duration<double>(Clock::now() - ended).count(), unread);
  watch_->hold_output(0ms);
  ASSERT_TRUE(exited);
  ASSERT_TRUE(watch_->wait_exit(SOON));
  EXPECT_GT(unread, 1000) << "the reports should wait behind the end";
  expect_exit_status(watch_->result(), 1);
  EXPECT_EQ(watch_->err(), gave_up_line(c.reason));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndBehindBlockedOutput,
    testing::Values(BlockedEndCase{"closed", false,
                                   "the broker closed the connection (it was stopped, or another "
                                   "client connected as \"123456\", which closes an older "
                                   "session)"},
                    BlockedEndCase{"reset", true, "the connection to the broker failed"}),
    named_rows::row_name);

struct SplitConnackCase {
  const char* name;
  Bytes rest;      // the CONNACK after its first byte, 1.5 s later
  bool then_close; // the broker closes the connection right after it
  std::string out; // all of standard output
  std::string err; // all of standard error
};

class SplitConnack : public ScriptedBrokerTest,
                     public testing::WithParamInterface<SplitConnackCase> {};

// A CONNACK whose first byte comes 1.5 s before the rest (longer than one
// read's wait) is read as the CONNACK: a refusal prints its line, and the
// broker's close after it is told as the end of a refused connection.
TEST_P(SplitConnack, IsReadAsTheConnack) {
  const SplitConnackCase& c = GetParam();
  broker_.reply_once(CONNECT_TYPE, {0x20});
  broker_.reply_every(SUBSCRIBE_TYPE, suback(0));
  broker_.answer_pings(true);
  start_watch();
  ASSERT_TRUE(broker_.wait_packet_type(CONNECT_TYPE, 1, SOON));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(broker_.send(c.rest));
  if (c.then_close) {
    ASSERT_TRUE(broker_.close_connection());
    ASSERT_TRUE(watch_->wait_exit(SOON)) << watch_->err();
    expect_exit_status(watch_->result(), 1);
  } else {
    wait_for_loop();
    send_marker_and_wait();
    EXPECT_FALSE(watch_->has_exited()) << watch_->err();
    watch_->stop();
  }
  EXPECT_EQ(watch_->out(), c.out);
  EXPECT_EQ(watch_->err(), c.err == "" ? "" : gave_up_line(c.err));
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, SplitConnack,
    testing::Values(
        SplitConnackCase{
            "refused_then_closed",
            {0x02, 0x00, 0x05},
            true,
            "Unable to connect, return code 5\n",
            "the broker closed the connection after refusing it with return code 5 (not "
            "authorised)"},
        SplitConnackCase{"accepted",
                         {0x02, 0x00, 0x00},
                         false,
                         "Rx Mac: 1 2 3 4 5 6 Status: 99, Light value: 12345\n",
                         ""}),
    named_rows::row_name);

struct HintCase {
  const char* name;
  std::vector<Bytes> on_connect; // the reply to CONNECT, none when empty
  std::string reason;
  bool reset = false; // the broker resets the connection instead of closing it
};

class ClosedHint : public ScriptedBrokerTest, public testing::WithParamInterface<HintCase> {};

// The line for a broker that closed the connection gives the hint that
// fits what the monitor saw: another client of the same name only after
// the broker had accepted this one, the refusal after a refusal, none when
// no CONNACK came. A refusal's end is the refusal's however it comes: a
// broker that closes with our SUBSCRIBEs unread resets.
TEST_P(ClosedHint, FitsWhatWasSeen) {
  const HintCase& c = GetParam();
  for (const Bytes& reply : c.on_connect) {
    broker_.reply_once(CONNECT_TYPE, reply);
  }
  broker_.reply_every(SUBSCRIBE_TYPE, suback(0));
  start_watch();
  wait_for_loop();
  ASSERT_TRUE(c.reset ? broker_.reset_connection() : broker_.close_connection());
  ASSERT_TRUE(watch_->wait_exit(SOON)) << watch_->err();
  expect_exit_status(watch_->result(), 1);
  EXPECT_EQ(watch_->err(), gave_up_line(c.reason));
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, ClosedHint,
    testing::Values(
        HintCase{"after_an_accepted_session",
                 {connack(0)},
                 "the broker closed the connection (it was stopped, or another client connected "
                 "as \"123456\", which closes an older session)"},
        HintCase{
            "after_a_refusal",
            {connack(2)},
            "the broker closed the connection after refusing it with return code 2 (identifier "
            "rejected)"},
        // A code MQTT 3.1.1 does not name: no meaning to give.
        HintCase{"after_an_unnamed_refusal",
                 {connack(6)},
                 "the broker closed the connection after refusing it with return code 6"},
        HintCase{"after_a_connack_without_a_code",
                 {{0x20, 0x00}},
                 "the broker closed the connection after refusing it with return code -1"},
        HintCase{"without_a_connack", {}, "the broker closed the connection"},
        HintCase{"after_a_refusal_then_a_reset",
                 {connack(5)},
                 "the broker closed the connection after refusing it with return code 5 (not "
                 "authorised)",
                 true},
        HintCase{"after_an_accepted_session_then_a_reset",
                 {connack(0)},
                 "the connection to the broker failed",
                 true}),
    named_rows::row_name);

struct BlockedCase {
  const char* name;
  std::chrono::seconds hold;    // how long the reader of standard output stops
  std::chrono::seconds drop_at; // the broker drops the monitor then, while the output blocks;
                                // 0: it keeps the monitor
  bool told;                    // the line tells that the output blocked the monitor
};

class BlockedOutput : public ScriptedBrokerTest, public testing::WithParamInterface<BlockedCase> {};

// A blocking standard output whose reader stops holds the loop up. A broker
// that keeps the monitor meanwhile finds it running on afterwards; one that
// drops it after 25 s of it, past the keep-alive, is told as a drop after
// the output blocked; after 14 s, within the keep-alive, as a plain drop.
// Either way every line written before arrives.
TEST_P(BlockedOutput, HoldsTheLoopUp) {
  if (programs_emulated()) {
    GTEST_SKIP()
        << "natively only: StalledOutput.NonBlockingOutputLosesNothing shows it under emulation";
  }
  const BlockedCase& c = GetParam();
  script_good_broker();
  ChildStreams streams;
  streams.out_pipe_size = 4096;
  watch_ = std::make_unique<StartedProgram>(WATCH_PATH, at_broker(), streams);
  ASSERT_TRUE(watch_->started());
  wait_for_loop();
  constexpr int COUNT = 120; // more lines than the pipe holds
  Bytes burst;
  for (int i = 0; i < COUNT; ++i) {
    burst = join({burst, WHOLE_LIGHT});
  }
  watch_->hold_output(c.hold);
  ASSERT_TRUE(broker_.send(burst));
  if (c.drop_at == 0s) {
    std::this_thread::sleep_for(22s);
    ASSERT_TRUE(watch_->wait_out_lines(COUNT, SOON)) << watch_->err();
    EXPECT_FALSE(watch_->wait_exit(2s)) << watch_->err();
    send_marker_and_wait();
    watch_->stop();
    EXPECT_EQ(watch_->err(), "");
    EXPECT_EQ(report_lines(watch_->out()),
              join_lines(std::vector<std::string>(COUNT, LIGHT_LINE), MARKER_LINE));
    return;
  }
  std::this_thread::sleep_for(c.drop_at);
  ASSERT_TRUE(broker_.close_connection());
  ASSERT_TRUE(watch_->wait_exit(SOON)) << watch_->err();
  expect_exit_status(watch_->result(), 1);
  const std::string err = watch_->err();
  // The end of stream, or the reset that a PINGREQ sent after it brings.
  if (c.told) {
    const std::string closed = "sensorwatch: the broker closed the connection after standard "
                               "output had blocked the monitor for ";
    const std::string failed = "sensorwatch: the connection to the broker failed after standard "
                               "output had blocked the monitor for ";
    const std::string tail = " s, past the keep-alive of 20 s at " + BROKER_TEXT + "; exiting\n";
    EXPECT_TRUE((err.starts_with(closed) || err.starts_with(failed)) && err.ends_with(tail)) << err;
    EXPECT_EQ(lines_of(err).size(), 1U) << err;
  } else {
    EXPECT_TRUE(err == gave_up_line("the broker closed the connection (it was stopped, or another "
                                    "client connected as \"123456\", which closes an older "
                                    "session)") ||
                err == gave_up_line("the connection to the broker failed"))
        << err;
  }
  EXPECT_EQ(report_lines(watch_->out()), std::vector<std::string>(COUNT, LIGHT_LINE));
}

INSTANTIATE_TEST_SUITE_P(
    Brokers, BlockedOutput,
    testing::Values(BlockedCase{"dropping", 25s, 22s, true}, BlockedCase{"keeping", 25s, 0s, false},
                    BlockedCase{"dropping_within_the_keep_alive", 14s, 12s, false}),
    named_rows::row_name);

} // namespace
