// The keep-alive build of the monitor (MONITOR_PINGS=keep-alive) against the
// scripted broker: one PINGREQ per keep-alive without sending, the answer limit
// of the default build, bursts printed without pauses, and the stream's
// faults handled as in the default build. The default build's pace and
// pings are receive_test.cpp's and link_down_test.cpp's.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <string>

#include "monitor_loop.hpp"
#include "named_rows.hpp"
#include "ping_cadence.hpp"
#include "system_calls.hpp"

namespace {

using named_rows::PrintTo;

const std::string QUIET_WATCH_PATH = std::string(KEEP_ALIVE_PROGRAMS_DIR) + "/sensorwatch";

// The report that shows the loop runs, before a case's own.
const Bytes START_REPORT{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x07, 0x00, 0x01};
const std::string START_LINE = "Rx Mac: a b c d e f Status: 7 , IO Number: 0 , IO State: 1\n";

// The keep-alive of 20 s that the monitor declares.
constexpr auto PING_QUIET = 20s;

std::string gave_up_line(const std::string& reason) {
  return "sensorwatch: " + reason + " at " + BROKER_TEXT + "; exiting\n";
}

// A PUBLISH of 250 body bytes on the light topic.
Bytes long_light_publish() {
  const std::string topic = "546C0E83455C/LIGHT/RES";
  Bytes body{0x00, static_cast<std::uint8_t>(topic.size())};
  body.insert(body.end(), topic.begin(), topic.end());
  body.resize(250, 0x00);
  return join({{0x30, 0xFA, 0x01}, body});
}

// `head`, then `tail`.
std::vector<std::string> join_args(std::vector<std::string> head,
                                   const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

class KeepAlive : public MonitorLoopTest {
protected:
  void start_quiet_watch(const ChildStreams& streams = {}) {
    watch_ = std::make_unique<StartedProgram>(QUIET_WATCH_PATH, at_broker(), streams);
    ASSERT_TRUE(watch_->started()) << QUIET_WATCH_PATH;
  }

  // Start-up is over and the loop runs: the subscriptions are answered and
  // a report sent after them is printed (the first PINGREQ is 20 s away).
  // Returns when the last SUBSCRIBE came.
  Clock::time_point wait_for_quiet_loop() {
    EXPECT_TRUE(broker_.wait_packet_type(SUBSCRIBE_TYPE, 3, SOON)) << watch_->err();
    const auto subscribed = broker_.record().of_type(SUBSCRIBE_TYPE).back().time;
    EXPECT_TRUE(broker_.send(publish(examples::IO.topic, START_REPORT)));
    EXPECT_TRUE(watch_->wait_out_contains(START_LINE, SOON)) << watch_->out();
    return subscribed;
  }

  // The good broker, and the quiet monitor started and waited for until its
  // loop runs. Returns when the last SUBSCRIBE came.
  Clock::time_point start_quiet_loop() {
    script_good_broker();
    start_quiet_watch();
    return wait_for_quiet_loop();
  }

  // Answers each PINGREQ `delay` after it came, until `until`.
  void answer_pings_late(std::chrono::milliseconds delay, Clock::time_point until) {
    std::deque<Clock::time_point> due;
    std::size_t seen = 0;
    while (Clock::now() < until && !watch_->has_exited()) {
      const auto next = due.empty() ? until : std::min(until, due.front());
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      broker_.wait_for(
          [&](const BrokerRecord& r) { return r.count(PINGREQ_TYPE) > static_cast<int>(seen); },
          std::max(wait, 1ms));
      const auto pings = broker_.record().of_type(PINGREQ_TYPE);
      for (; seen < pings.size(); ++seen) {
        due.push_back(pings[seen].time + delay);
      }
      while (!due.empty() && due.front() <= Clock::now()) {
        broker_.send({0xD0, 0x00});
        due.pop_front();
      }
    }
  }
};

// The cases that wait for pings 20 s apart, which run natively only.
class KeepAlivePings : public KeepAlive {
protected:
  void SetUp() override {
    KeepAlive::SetUp();
    if (!HasFatalFailure() && programs_emulated()) {
      GTEST_SKIP() << "natively only: the keep-alive build's pings come 20 s apart; its loop's "
                      "waits and ends show in Ends/EndWhileWaiting and its reading in "
                      "Packets/QuietStream under emulation";
    }
  }

  // The quiet monitor in its loop against a broker that accepts and grants
  // but answers no PINGREQ by itself. Returns when the last SUBSCRIBE came.
  Clock::time_point start_loop_unanswered() {
    broker_.reply_once(CONNECT_TYPE, connack(0));
    broker_.reply_every(SUBSCRIBE_TYPE, suback({0}));
    start_quiet_watch();
    return wait_for_quiet_loop();
  }
};

// The version line names the setting; the default build's is unchanged
// (tests/monitor/session_test.cpp).
TEST_F(KeepAlive, VersionNamesTheSetting) {
  const ProgramResult result = run_program(QUIET_WATCH_PATH, {"--version"}, SOON);
  expect_exit_status(result, 0);
  EXPECT_EQ(result.out, "sensorwatch 1.0.0 (broker " + DEFAULT_BROKER_TEXT +
                            ", gateway 546C0E83455C, client id 123456, pings keep-alive)\n");
  EXPECT_EQ(broker_.record().connections, 0);
}

struct CadenceCase {
  const char* name;
  bool reports; // a report each 200 ms meanwhile: what the monitor receives does not count
};

class PingCadence : public KeepAlivePings, public testing::WithParamInterface<CadenceCase> {};

// An answering broker hears exactly one PINGREQ per keep-alive (20 s) in
// which the monitor sent nothing, counted from its last SUBSCRIBE: two in
// 45 s. A quiet minute so carries three exchanges, nine segments.
TEST_P(PingCadence, OnePingPerKeepAliveWithoutSending) {
  const auto subscribed = start_quiet_loop();
  const auto until = subscribed + 45s;
  std::size_t reports = 0;
  while (Clock::now() < until) {
    if (GetParam().reports) {
      ASSERT_TRUE(broker_.send(publish(examples::LIGHT.topic, LIGHT_REPORT)));
      ++reports;
    }
    std::this_thread::sleep_for(200ms);
  }
  const auto pings = broker_.record().of_type(PINGREQ_TYPE);
  EXPECT_FALSE(watch_->has_exited()) << watch_->err();
  ASSERT_TRUE(watch_->wait_out_lines(reports + 1, SOON));
  watch_->stop();
  expect_two_pings_a_keep_alive_apart(subscribed, pings);
  std::string expected = START_LINE;
  for (std::size_t i = 0; i < reports; ++i) {
    expected += LIGHT_LINE;
  }
  EXPECT_EQ(watch_->out(), expected);
}

INSTANTIATE_TEST_SUITE_P(Quiet, PingCadence,
                         testing::Values(CadenceCase{"nothing_received", false},
                                         CadenceCase{"reports_received", true}),
                         named_rows::row_name);

// The kernel's count of the times the process gave up the processor of
// its own accord (each wait that slept), or -1.
long voluntary_switches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) {
      return std::stol(line.substr(key.size()));
    }
  }
  return -1;
}

// Waking rarely is what the build is for: with nothing from the broker and
// no PINGREQ due (the first is 20 s after the last SUBSCRIBE), it sleeps.
// Its wake-ups over 7 idle seconds, printed; the bound is far above none
// and far below one a second (the default build wakes each 10 ms).
TEST_F(KeepAlivePings, SleepsWhileIdle) {
  const auto subscribed = start_quiet_loop();
  std::this_thread::sleep_until(subscribed + 1500ms);
  const long before = voluntary_switches(watch_->pid());
  std::this_thread::sleep_until(subscribed + 8500ms);
  const long after = voluntary_switches(watch_->pid());
  ASSERT_GE(before, 0) << "no voluntary_ctxt_switches in /proc/" << watch_->pid() << "/status";
  std::printf("%ld wake-ups in 7 idle seconds\n", after - before);
  EXPECT_LE(after - before, 3);
  EXPECT_EQ(broker_.record().count(PINGREQ_TYPE), 0) << "was not idle";
  EXPECT_FALSE(watch_->has_exited()) << watch_->err();
}

// A broker that answers each PINGREQ 17 s late, inside the keep-alive of
// 20 s: the monitor runs on, and prints what comes next.
TEST_F(KeepAlivePings, SurvivesLateAnswersWithinTheKeepAlive) {
  const auto subscribed = start_loop_unanswered();
  answer_pings_late(17s, subscribed + 62s);
  EXPECT_FALSE(watch_->has_exited()) << watch_->err();
  ASSERT_TRUE(broker_.send(publish(examples::IO.topic, IO_REPORT)));
  ASSERT_TRUE(watch_->wait_out_contains(IO_LINE, SOON)) << watch_->err();
  watch_->stop();
  // One each 20 s, answered 17 s late: at about 20, 40 and 60 s.
  EXPECT_EQ(broker_.record().count(PINGREQ_TYPE), 3);
  EXPECT_EQ(watch_->out(), START_LINE + IO_LINE);
  EXPECT_EQ(watch_->err(), "");
}

// A broker that goes silent: the first PINGREQ 20 s after the last
// SUBSCRIBE; a report 5 s later is the last word heard, and 30 s after it
// (one and a half keep-alives) the default build's line and status 1 (not
// at the PINGREQ due 15 s after it, nor at the one due 35 s after it).
TEST_F(KeepAlivePings, SilentBrokerEndsItAKeepAliveAfterItsLastWord) {
  start_loop_unanswered();
  ASSERT_TRUE(broker_.wait_packet_type(PINGREQ_TYPE, 1, PING_QUIET + SOON));
  const auto pinged = broker_.record().of_type(PINGREQ_TYPE)[0].time;
  std::this_thread::sleep_until(pinged + 5s);
  ASSERT_TRUE(broker_.send(publish(examples::IO.topic, IO_REPORT)));
  const auto last_word = Clock::now();
  ASSERT_TRUE(watch_->wait_exit(50s)) << watch_->err();
  const double after = seconds_between(last_word, Clock::now());
  std::printf("ended %.2f s after the broker's last word, %.2f s after its first unanswered "
              "PINGREQ\n",
              after, seconds_between(pinged, Clock::now()));
  EXPECT_GE(after, 29.9);
  EXPECT_LT(after, 33.0);
  const ProgramResult result = watch_->result();
  expect_exit_status(result, 1);
  EXPECT_EQ(result.err,
            gave_up_line("the broker has not answered a PINGREQ within 30 s, one and a half "
                         "keep-alives of 20 s"));
  EXPECT_EQ(result.out, START_LINE + IO_LINE);
  // One each 20 s, unanswered as they were: at about 20 and 40 s.
  EXPECT_EQ(broker_.record().count(PINGREQ_TYPE), 2);
}

class FailedOutput : public KeepAlive,
                     public testing::WithParamInterface<monitor_loop::OutputFailure> {};

// A report line that cannot be written ends it with status 2 and the
// default build's line, without waiting for the next ping.
TEST_P(FailedOutput, EndsTheMonitorWithStatusTwo) {
  script_good_broker();
  start_quiet_watch(GetParam().streams);
  ASSERT_TRUE(broker_.wait_packet_type(SUBSCRIBE_TYPE, 3, SOON)) << watch_->err();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(broker_.send(publish(examples::LIGHT.topic, LIGHT_REPORT)));
  ASSERT_TRUE(watch_->wait_exit(5s)) << watch_->err();
  const ProgramResult result = watch_->result();
  expect_exit_status(result, 2);
  EXPECT_EQ(result.err, GetParam().err);
  EXPECT_EQ(broker_.record().count(PINGREQ_TYPE), 0);
}

INSTANTIATE_TEST_SUITE_P(Outputs, FailedOutput, testing::ValuesIn(monitor_loop::OUTPUT_FAILURES),
                         named_rows::row_name);

struct EndCase {
  const char* name;
  bool reset;
  std::string reason;
};

class EndWhileWaiting : public KeepAlive, public testing::WithParamInterface<EndCase> {};

// An end of stream or a reset reaches the monitor in its long wait and
// ends it at once, with the default build's line, not at the next ping.
TEST_P(EndWhileWaiting, EndsTheMonitorAtOnce) {
  start_quiet_loop();
  const auto ended = Clock::now();
  ASSERT_TRUE(GetParam().reset ? broker_.reset_connection() : broker_.close_connection());
  ASSERT_TRUE(watch_->wait_exit(SOON)) << watch_->err();
  const double after = seconds_between(ended, Clock::now());
  std::printf("ended %.3f s after the broker's end\n", after);
  // Well before the first PINGREQ was due.
  EXPECT_LT(after, 5.0);
  const ProgramResult result = watch_->result();
  expect_exit_status(result, 1);
  EXPECT_EQ(result.err, gave_up_line(GetParam().reason));
  EXPECT_EQ(broker_.record().count(PINGREQ_TYPE), 0);
}

// 20 reports with the end straight behind them: every one prints first.
TEST_P(EndWhileWaiting, EveryReportBeforeItPrintsFirst) {
  start_quiet_loop();
  expect_reports_before_the_end_print(GetParam().reset, START_LINE,
                                      gave_up_line(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndWhileWaiting,
    testing::Values(EndCase{"closed", false,
                            "the broker closed the connection (it was stopped, or another "
                            "client connected as \"123456\", which closes an older session)"},
                    EndCase{"reset", true, "the connection to the broker failed"}),
    named_rows::row_name);

using StoppedBroker = StoppedBrokerTest;

// mosquitto stopped with 6,000 reports on their way: every one that had
// reached the monitor's socket prints.
TEST_F(StoppedBroker, EveryReportInTheSocketPrints) {
  expect_stop_loses_nothing_in_the_socket(QUIET_WATCH_PATH, 6000);
}

// 2,000 reports in one send print in order, none lost, without the default
// build's pause between packets: the default build takes 40 s for them, the
// bound here is 20 s.
TEST_F(KeepAlive, BurstOfTwoThousandPrintsInOrderWithoutPauses) {
  start_quiet_loop();
  constexpr int COUNT = 2000;
  const monitor_loop::CountedBurst burst = monitor_loop::counted_burst(COUNT);
  const auto sent = Clock::now();
  ASSERT_TRUE(broker_.send(burst.bytes));
  ASSERT_TRUE(watch_->wait_out_lines(COUNT + 1, 20s)) << watch_->out_lines().size();
  const auto last = watch_->out_lines().back().time;
  std::printf("2,000 reports printed %.0f ms after the burst was sent\n",
              std::chrono::duration<double, std::milli>(last - sent).count());
  EXPECT_FALSE(watch_->has_exited()) << watch_->err();
  watch_->stop();
  EXPECT_EQ(watch_->out(), START_LINE + burst.lines);
  EXPECT_EQ(watch_->err(), "");
}

// What is waiting comes in one recv and the lines of one read go out in one
// write: a burst of 200 reports sent at once takes a handful of each, where
// reading packet by packet took two recvs and a write a report. The lines
// are the same.
TEST_F(KeepAlive, ABurstTakesAFewReadsAndWrites) {
  if (programs_emulated() || !system_calls::can_trace()) {
    GTEST_SKIP() << "needs strace and a native build";
  }
  script_good_broker();
  const system_calls::TraceFile trace_file("burst");
  watch_ = std::make_unique<StartedProgram>(
      system_calls::STRACE, system_calls::traced(trace_file.path(), "recvfrom,read,write",
                                                 QUIET_WATCH_PATH, at_broker()));
  system_calls::TracedChildStopper stopper(*watch_);
  wait_for_quiet_loop();
  constexpr int COUNT = 200;
  const monitor_loop::CountedBurst burst = monitor_loop::counted_burst(COUNT);
  ASSERT_TRUE(broker_.send(burst.bytes));
  ASSERT_TRUE(watch_->wait_out_lines(COUNT + 1, 20s)) << watch_->out_lines().size();
  stopper.stop();
  EXPECT_EQ(watch_->out(), START_LINE + burst.lines);
  const system_calls::Trace trace = system_calls::read_trace(trace_file.path());
  const int recvs = trace.count("recvfrom(");
  const int writes = trace.count("write(1, ");
  std::printf("%d recvs and %d writes of standard output for the start and %d reports\n", recvs,
              writes, COUNT + 1);
  EXPECT_LE(recvs, COUNT / 10);
  EXPECT_LE(writes, COUNT / 10);
}

// A line on standard error does not overtake the report lines gathered
// before it: with both streams on one pipe, a refused PUBLISH between two
// reports of one read shows between their lines.
TEST_F(KeepAlive, ANoticeStaysBetweenTheLinesOfOneRead) {
  script_good_broker();
  watch_ = std::make_unique<StartedProgram>(
      "/bin/sh", join_args({"-c", "exec \"$0\" \"$@\" 2>&1", QUIET_WATCH_PATH}, at_broker()));
  wait_for_quiet_loop();
  ASSERT_TRUE(broker_.send(join({publish(examples::LIGHT.topic, LIGHT_REPORT), long_light_publish(),
                                 publish(examples::IO.topic, IO_REPORT)})));
  ASSERT_TRUE(watch_->wait_out_contains(IO_LINE, SOON)) << watch_->out();
  watch_->stop();
  EXPECT_EQ(watch_->out(), START_LINE + LIGHT_LINE +
                               "sensorwatch: PUBLISH on topic \"546C0E83455C/LIGHT/RES\" with a "
                               "remaining length of 250 bytes is longer than the 200-byte "
                               "buffer; not shown\n" +
                               IO_LINE);
}

// A standard output whose reader stops for 3 s while 300 reports come: the
// monitor waits for room, as the default build does, and loses nothing.
TEST_F(KeepAlive, StalledOutputLosesNothing) {
  script_good_broker();
  start_quiet_watch(monitor_loop::small_nonblocking_output());
  wait_for_quiet_loop();
  expect_stalled_output_loses_nothing(START_LINE);
}

struct StreamCase {
  const char* name;
  std::vector<Bytes> pieces; // sent 300 ms apart
  std::string out;           // before the marker's line
  std::string err;
};

class QuietStream : public KeepAlive, public testing::WithParamInterface<StreamCase> {};

// Split packets, refused packets and reports of every layout come out as
// in the default build (tests/faults).
TEST_P(QuietStream, IsReadAsInTheDefaultBuild) {
  const StreamCase& c = GetParam();
  start_quiet_loop();
  send_then_stop(c.pieces, 300ms);
  EXPECT_EQ(watch_->out(), START_LINE + c.out + MARKER_LINE);
  EXPECT_EQ(watch_->err(), c.err);
}

// `packet` cut before each of `cuts`.
std::vector<Bytes> cut(const Bytes& packet, std::initializer_list<std::size_t> cuts) {
  std::vector<Bytes> pieces;
  std::size_t from = 0;
  for (const std::size_t at : cuts) {
    pieces.emplace_back(packet.begin() + static_cast<std::ptrdiff_t>(from),
                        packet.begin() + static_cast<std::ptrdiff_t>(at));
    from = at;
  }
  pieces.emplace_back(packet.begin() + static_cast<std::ptrdiff_t>(from), packet.end());
  return pieces;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, QuietStream,
    testing::Values(
        StreamCase{"three_layouts",
                   {join({publish(examples::LIGHT.topic, LIGHT_REPORT),
                          publish(examples::TEMPERATURE.topic, TEMPERATURE_REPORT),
                          publish(examples::IO.topic, IO_REPORT)})},
                   LIGHT_LINE + TEMPERATURE_LINE + IO_LINE,
                   ""},
        StreamCase{"split_in_header_length_and_body",
                   cut(publish(examples::TEMPERATURE.topic, TEMPERATURE_REPORT), {1, 2, 10}),
                   TEMPERATURE_LINE, ""},
        StreamCase{"refused_and_split", cut(long_light_publish(), {2, 5, 100}), "",
                   "sensorwatch: PUBLISH on topic \"546C0E83455C/LIGHT/RES\" with a remaining "
                   "length of 250 bytes is longer than the 200-byte buffer; not shown\n"},
        StreamCase{
            "short_payload",
            {publish(examples::LIGHT.topic, Bytes(LIGHT_REPORT.begin(), LIGHT_REPORT.end() - 1))},
            "",
            "sensorwatch: light report of 8 bytes is shorter than 9; not shown\n"},
        StreamCase{"pingresp_between_reports",
                   {join({publish(examples::IO.topic, IO_REPORT),
                          {0xD0, 0x00},
                          publish(examples::IO.topic, IO_REPORT)})},
                   IO_LINE + IO_LINE,
                   ""}),
    named_rows::row_name);

// A length field that announces a fifth byte ends the monitor at once with
// the default build's line.
TEST_F(KeepAlive, MalformedLengthEndsItAtOnce) {
  start_quiet_loop();
  ASSERT_TRUE(broker_.send({0x30, 0x80, 0x80, 0x80, 0x80}));
  ASSERT_TRUE(watch_->wait_exit(5s)) << watch_->err();
  const ProgramResult result = watch_->result();
  expect_exit_status(result, 1);
  EXPECT_EQ(result.err, gave_up_line("the broker sent a malformed packet (a remaining length "
                                     "that runs past four bytes)"));
  EXPECT_EQ(result.out, START_LINE);
}

} // namespace
