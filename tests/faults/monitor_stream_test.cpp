// sensorwatch's reading of the broker's stream, through the real program
// against a scripted broker: packets too long for the buffer in every
// phase, their bodies dropped however slowly they come; packets that TCP
// cut anywhere; bursts far longer than the keep-alive; standard streams that
// are closed or cannot be written.
#include <cstdio>
#include <string_view>

#include "faults_fixture.hpp"
#include "monitor_loop.hpp"
#include "named_rows.hpp"

namespace {

using named_rows::PrintTo;

// A report that nobody sent, as a packet of its own: its line must never show.
const Bytes PHANTOM_REPORT{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
const Bytes PHANTOM_PACKET = publish(examples::LIGHT.topic, PHANTOM_REPORT);
const Bytes WHOLE_LIGHT = publish(examples::LIGHT.topic, LIGHT_REPORT);
const Bytes WHOLE_IO = publish(examples::IO.topic, IO_REPORT);

// `body` padded with zero bytes to `size`.
Bytes padded(Bytes body, std::size_t size) {
  body.resize(size, 0x00);
  return body;
}

// A packet of type `first_byte` announcing a 250-byte body (more than the
// 200-byte buffer holds) that carries a refusing SUBACK and a whole report:
// read as packets, it would print a refusal and a report nobody sent.
Bytes refused_packet(std::uint8_t first_byte) {
  return join({{first_byte, 0xFA, 0x01}, padded(join({suback(0x80), PHANTOM_PACKET}), 250)});
}

// The same as a PUBLISH on another topic, as a broker would forward it.
const Bytes REFUSED_PUBLISH =
    publish("other/topic", padded(join({PHANTOM_PACKET, suback(0x80)}), 240));

std::vector<std::string> lines_but_reports(const std::string& out) {
  std::vector<std::string> others;
  for (const std::string& line : lines_of(out)) {
    if (!line.starts_with("Rx Mac:")) {
      others.push_back(line);
    }
  }
  return others;
}

// Standard output holds no line made from bytes inside a refused packet.
void expect_no_phantom(const std::string& out) {
  EXPECT_EQ(out.find("Rx Mac: 1 2 3 4 5 6"), std::string::npos) << out;
  EXPECT_EQ(lines_but_reports(out), std::vector<std::string>{}) << out;
}

struct RefusedCase {
  const char* name;
  // The packet the refused one stands in for: 0 the CONNACK, 1 onwards a
  // SUBACK, IN_THE_LOOP none.
  int answered;
  bool outlive_answer; // stay up past the keep-alive afterwards
};

// After the three SUBACKs (LIGHT, TEMPERATURE, IO).
constexpr int SUBSCRIBES = 3;
constexpr int IN_THE_LOOP = SUBSCRIBES + 1;

class RefusedPacket : public ScriptedBrokerTest, public testing::WithParamInterface<RefusedCase> {};

// Wherever it comes, a packet too long for the buffer is dropped whole: no
// line from inside it, the next report prints, and the PINGRESPs that
// follow are read as PINGRESPs, so the monitor does not give up on a broker
// that answers.
TEST_P(RefusedPacket, IsDroppedWholeInEveryPhase) {
  const RefusedCase& c = GetParam();
  if (c.answered == 0 && programs_emulated()) {
    GTEST_SKIP() << "natively only: Phases/RefusedPacket.IsDroppedWholeInEveryPhase/in_the_loop "
                    "shows it under emulation";
  }
  broker_.reply_once(CONNECT_TYPE, c.answered == 0 ? refused_packet(0x20) : connack(0));
  for (int row = 1; row <= SUBSCRIBES; ++row) {
    broker_.reply_once(SUBSCRIBE_TYPE, c.answered == row ? refused_packet(0x90) : suback(0));
  }
  broker_.answer_pings(true);
  start_watch();
  wait_for_loop();
  if (c.answered == IN_THE_LOOP) {
    ASSERT_TRUE(broker_.send(REFUSED_PUBLISH));
  }
  ASSERT_TRUE(broker_.send(WHOLE_LIGHT));
  ASSERT_TRUE(watch_->wait_out_contains(LIGHT_LINE, SOON)) << watch_->out() << watch_->err();
  if (c.outlive_answer) {
    // Past the keep-alive: a monitor that lost its PINGRESP in the body
    // would give up by now.
    EXPECT_FALSE(watch_->wait_exit(25s)) << watch_->err();
  }
  ASSERT_TRUE(broker_.send(WHOLE_IO));
  ASSERT_TRUE(watch_->wait_out_contains(IO_LINE, SOON)) << watch_->out();
  EXPECT_FALSE(watch_->has_exited()) << watch_->err();
  watch_->stop();
  EXPECT_EQ(report_lines(watch_->out()), (std::vector<std::string>{LIGHT_LINE, IO_LINE}));
  expect_no_phantom(watch_->out());
  EXPECT_EQ(broker_.record().count(SUBSCRIBE_TYPE), 3);
}

INSTANTIATE_TEST_SUITE_P(Phases, RefusedPacket,
                         testing::Values(RefusedCase{"as_the_connack", 0, true},
                                         RefusedCase{"as_the_first_suback", 1, false},
                                         RefusedCase{"as_the_second_suback", 2, false},
                                         RefusedCase{"as_the_third_suback", 3, false},
                                         RefusedCase{"in_the_loop", IN_THE_LOOP, true}),
                         named_rows::row_name);

using SlowRefusedBody = ScriptedBrokerTest;

// A refused body whose bytes pause for longer than a read's wait is still
// dropped to its last byte, however long the pauses.
TEST_F(SlowRefusedBody, IsDroppedAcrossLongPauses) {
  script_good_broker();
  start_watch();
  wait_for_loop();
  broker_.answer_pings(false);
  std::this_thread::sleep_for(200ms);
  // The rest starts with a whole report: read as a packet, it would print.
  const Bytes refused = publish("other/topic", padded(join({PHANTOM_PACKET}), 240));
  const std::size_t first = 103;
  const std::size_t second = 160;
  ASSERT_TRUE(broker_.send(Bytes(refused.begin(), refused.begin() + first)));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(broker_.send(Bytes(refused.begin() + first, refused.begin() + second)));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(broker_.send(Bytes(refused.begin() + second, refused.end())));
  ASSERT_TRUE(broker_.send(WHOLE_LIGHT));
  ASSERT_TRUE(watch_->wait_out_contains(LIGHT_LINE, SOON)) << watch_->out();
  watch_->stop();
  EXPECT_EQ(report_lines(watch_->out()), std::vector<std::string>{LIGHT_LINE});
  expect_no_phantom(watch_->out());
}

// A long refused body that is all there at once goes as fast as the reads
// take it, a buffer or more a pass, not a byte or a few: 20,000 bytes, a
// hundred buffers, then a report. A byte a pass would take minutes.
TEST_F(SlowRefusedBody, ALongBodyAlreadyThereIsDroppedQuickly) {
  script_good_broker();
  start_watch();
  wait_for_loop();
  const Bytes refused = publish("other/topic", padded(PHANTOM_PACKET, 20000));
  const auto sent = Clock::now();
  ASSERT_TRUE(broker_.send(join({refused, WHOLE_LIGHT})));
  ASSERT_TRUE(watch_->wait_out_contains(LIGHT_LINE, 30s)) << watch_->out();
  std::printf("report after a refused body of %zu bytes printed after %.2f s\n", refused.size(),
              std::chrono::duration<double>(Clock::now() - sent).count());
  watch_->stop();
  EXPECT_EQ(report_lines(watch_->out()), std::vector<std::string>{LIGHT_LINE});
  expect_no_phantom(watch_->out());
}

// A report whose payload continues with a whole IO report packet: read by
// its announced length, it is one light report and nothing else, wherever
// TCP cuts it.
const Bytes LIGHT_HOLDING_IO = publish(examples::LIGHT.topic, join({LIGHT_REPORT, WHOLE_IO}));

class SplitPackets : public ScriptedBrokerTest {
protected:
  // Nothing but the test's bytes may reach the monitor between the parts
  // of a packet; a real broker writes each packet whole, but this one
  // would put a PINGRESP straight into the middle.
  void start_quiet_broker() {
    script_good_broker();
    start_watch();
    wait_for_loop();
    broker_.answer_pings(false);
    std::this_thread::sleep_for(200ms);
  }

  void send_split(const Bytes& packet, std::size_t at, std::chrono::milliseconds gap) {
    ASSERT_TRUE(broker_.send(Bytes(packet.begin(), packet.begin() + static_cast<long>(at))));
    std::this_thread::sleep_for(gap);
    ASSERT_TRUE(broker_.send(Bytes(packet.begin() + static_cast<long>(at), packet.end())));
  }
};

// A gap longer than a read's wait, through the real link, in each part of
// a light report: inside the fixed header, after it, inside the topic's
// length, the topic and the payload. Each prints its line once. Every
// split point, with and without reads that find nothing, is a row of the
// stream's own tests (tests/monitor/packet_stream_test.cpp, PacketCut) and
// of its fuzz target.
TEST_F(SplitPackets, ALongGapInEachPartPrintsTheLineOnce) {
  if (programs_emulated()) {
    GTEST_SKIP() << "natively only: SplitPackets.ASteadyStreamWithCutReportsLosesNone shows it "
                    "under emulation";
  }
  start_quiet_broker();
  const std::size_t topic_end = 4 + std::string_view(examples::LIGHT.topic).size();
  std::size_t expected = 0;
  for (const std::size_t at : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{10},
                               topic_end, topic_end + 5}) {
    send_split(WHOLE_LIGHT, at, 1500ms);
    ++expected;
    ASSERT_TRUE(watch_->wait_out_lines(expected, SOON)) << "split at " << at << "\n"
                                                        << watch_->out();
  }
  EXPECT_FALSE(watch_->has_exited()) << watch_->err();
  watch_->stop();
  EXPECT_EQ(report_lines(watch_->out()), std::vector<std::string>(expected, LIGHT_LINE));
  EXPECT_EQ(watch_->err(), "");
}

// The inner IO packet is part of the light report's payload: only the
// light line shows, also when the cut falls just before the inner packet.
TEST_F(SplitPackets, APacketInsideAPayloadIsNotReadAsOne) {
  start_quiet_broker();
  const std::size_t before_inner = LIGHT_HOLDING_IO.size() - WHOLE_IO.size();
  send_split(LIGHT_HOLDING_IO, before_inner, 1500ms);
  send_split(LIGHT_HOLDING_IO, before_inner, 5ms);
  ASSERT_TRUE(broker_.send(WHOLE_IO));
  ASSERT_TRUE(watch_->wait_out_contains(IO_LINE, SOON)) << watch_->out();
  watch_->stop();
  EXPECT_EQ(report_lines(watch_->out()),
            (std::vector<std::string>{LIGHT_LINE, LIGHT_LINE, IO_LINE}));
}

// Ten reports a second, every third one cut in two: all of them print, in
// order.
TEST_F(SplitPackets, ASteadyStreamWithCutReportsLosesNone) {
  start_quiet_broker();
  constexpr int REPORTS = 60;
  std::vector<std::string> expected;
  for (int i = 0; i < REPORTS; ++i) {
    Bytes report = LIGHT_REPORT;
    report[7] = static_cast<std::uint8_t>(i);
    report[8] = 0;
    const Bytes packet = publish(examples::LIGHT.topic, report);
    if (i % 3 == 2) {
      send_split(packet, 1 + static_cast<std::size_t>(i) % (packet.size() - 1), 50ms);
      std::this_thread::sleep_for(50ms);
    } else {
      ASSERT_TRUE(broker_.send(packet));
      std::this_thread::sleep_for(100ms);
    }
    expected.push_back("Rx Mac: a 0 ff 12 34 56 Status: 1, Light value: " + std::to_string(i) +
                       "\n");
  }
  ASSERT_TRUE(watch_->wait_out_lines(REPORTS, SOON)) << watch_->out();
  watch_->stop();
  EXPECT_EQ(report_lines(watch_->out()), expected);
}

// A report numbered by its address bytes and value, so that order and
// loss both show.
Bytes numbered_report(int i) {
  return {static_cast<std::uint8_t>(i >> 8),
          static_cast<std::uint8_t>(i),
          0x00,
          0x00,
          0x00,
          0x00,
          0x01,
          static_cast<std::uint8_t>(i),
          static_cast<std::uint8_t>(i >> 8)};
}

std::string numbered_line(int i) {
  char line[96];
  std::snprintf(line, sizeof line, "Rx Mac: %x %x 0 0 0 0 Status: 1, Light value: %d\n",
                (i >> 8) & 0xFF, i & 0xFF, i & 0xFFFF);
  return line;
}

class Burst : public ScriptedBrokerTest, public testing::WithParamInterface<int> {};

// A burst sent in one write takes a pass of 20 ms a report to print,
// seconds longer than the keep-alive for the larger ones. The PINGRESP
// waits behind it all; the monitor neither gives up meanwhile nor loses a
// report, and its broker hears a PINGREQ at least each half keep-alive.
TEST_P(Burst, EveryReportPrintsOnceAndInOrder) {
  const int count = GetParam();
  script_good_broker();
  start_watch();
  wait_for_loop();
  Bytes burst;
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i) {
    const Bytes packet = publish(examples::LIGHT.topic, numbered_report(i));
    burst.insert(burst.end(), packet.begin(), packet.end());
    expected.push_back(numbered_line(i));
  }
  const auto sent = Clock::now();
  ASSERT_TRUE(broker_.send(burst));
  const auto drain_bound = std::chrono::milliseconds(count * 40) + SOON;
  ASSERT_TRUE(watch_->wait_out_lines(static_cast<std::size_t>(count), drain_bound))
      << watch_->err() << "lines: " << lines_of(watch_->out()).size();
  const double drained = std::chrono::duration<double>(Clock::now() - sent).count();
  std::printf("burst of %d reports drained in %.1f s\n", count, drained);
  EXPECT_FALSE(watch_->wait_exit(2s)) << watch_->err();
  watch_->stop();
  EXPECT_EQ(report_lines(watch_->out()), expected);
  const auto pings = broker_.record().of_type(PINGREQ_TYPE);
  ASSERT_FALSE(pings.empty());
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_LT(pings[i].time - pings[i - 1].time, 11s) << "PINGREQ " << i;
  }
}

// 1,100 reports take longer than the keep-alive to print. A burst of 2,000
// in one piece is a row of the stream's tests
// (PacketStreamTest.ABurstInOnePieceComesOutWholeOnceInOrder); one that
// outlasts mosquitto's own keep-alive bound is mosquitto's
// (BrokerBurst.TwoThousandReportsAllPrintInOrder).
INSTANTIATE_TEST_SUITE_P(Sizes, Burst, testing::Values(1100));

// A broker that falls silent after a burst: the monitor gives up 30 s (one
// and a half keep-alives) after the last byte it read, not after the first
// PINGREQ.
TEST_F(Burst, SilenceAfterABurstEndsTheMonitorAKeepAliveLater) {
  if (programs_emulated()) {
    GTEST_SKIP()
        << "natively only: UnansweredPing.EndsTheMonitorAfterTheKeepAlive shows it under emulation";
  }
  broker_.reply_once(CONNECT_TYPE, connack(0));
  broker_.reply_every(SUBSCRIBE_TYPE, suback(0));
  start_watch();
  wait_for_loop();
  constexpr int COUNT = 500;
  Bytes burst;
  for (int i = 0; i < COUNT; ++i) {
    const Bytes packet = publish(examples::LIGHT.topic, numbered_report(i));
    burst.insert(burst.end(), packet.begin(), packet.end());
  }
  ASSERT_TRUE(broker_.send(burst));
  ASSERT_TRUE(watch_->wait_out_lines(COUNT, 60s)) << watch_->err();
  const auto last_line = watch_->out_lines().back().time;
  ASSERT_TRUE(watch_->wait_exit(PING_GIVE_UP_BOUND)) << watch_->err();
  const auto waited = Clock::now() - last_line;
  expect_monitor_gave_up(watch_->result(), "has not answered a PINGREQ");
  EXPECT_GT(waited, 29s);
  EXPECT_LT(waited, 40s);
}

struct ClosedStreamCase {
  const char* name;
  ChildStreams streams;
  bool lines_seen; // standard output is the test's pipe
};

class ClosedStream : public ScriptedBrokerTest,
                     public testing::WithParamInterface<ClosedStreamCase> {};

// Started with a standard stream closed, the monitor's socket must not
// take its number: the broker sees only whole, well-formed packets of the
// kinds the monitor sends, never a line of text.
TEST_P(ClosedStream, NoTextReachesTheBroker) {
  const ClosedStreamCase& c = GetParam();
  broker_.reply_once(CONNECT_TYPE, connack(5)); // a status line on the way
  broker_.reply_every(SUBSCRIBE_TYPE, suback(0x80));
  broker_.answer_pings(true);
  watch_ = std::make_unique<StartedProgram>(WATCH_PATH, at_broker(), c.streams);
  ASSERT_TRUE(watch_->started());
  wait_for_loop();
  ASSERT_TRUE(broker_.send(WHOLE_LIGHT));
  ASSERT_TRUE(broker_.send(publish(examples::LIGHT.topic, {0x01}))); // a notice on standard error
  if (c.lines_seen) {
    ASSERT_TRUE(watch_->wait_out_contains(LIGHT_LINE, SOON)) << watch_->out();
  }
  ASSERT_TRUE(broker_.wait_packet_type(PINGREQ_TYPE, 3, SOON));
  EXPECT_FALSE(watch_->has_exited()) << watch_->err();
  watch_->stop();
  const BrokerRecord record = broker_.record();
  EXPECT_FALSE(record.framing_broken);
  for (const ReceivedPacket& packet : record.packets) {
    const int type = packet.type();
    EXPECT_TRUE(type == CONNECT_TYPE || type == SUBSCRIBE_TYPE ||
                (type == PINGREQ_TYPE && packet.bytes == examples::PINGREQ))
        << "packet of type " << type << " and " << packet.bytes.size() << " bytes";
  }
  EXPECT_EQ(record.count(SUBSCRIBE_TYPE), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ClosedStream,
    // With standard output closed the monitor does not connect at all:
    // ClosedOutput in monitor_faults_test.cpp.
    testing::Values(ClosedStreamCase{"error_closed", closed_streams(false, false, true), true},
                    ClosedStreamCase{"input_closed", closed_streams(true, false, false), true}),
    named_rows::row_name);

using monitor_loop::OutputFailure;

class FullOutput : public ScriptedBrokerTest, public testing::WithParamInterface<OutputFailure> {};

// Report lines that cannot be written end the monitor with a status of its
// own and one line that says why (the system's reason for the failed
// write), rather than lost in silence.
TEST_P(FullOutput, AReportLineThatCannotBeWrittenEndsTheMonitor) {
  const OutputFailure& c = GetParam();
  script_good_broker();
  watch_ = std::make_unique<StartedProgram>(WATCH_PATH, at_broker(), c.streams);
  ASSERT_TRUE(watch_->started());
  wait_for_loop();
  ASSERT_TRUE(broker_.send(WHOLE_LIGHT));
  ASSERT_TRUE(watch_->wait_exit(SOON)) << watch_->err();
  const ProgramResult result = watch_->result();
  expect_exit_status(result, 2);
  EXPECT_EQ(result.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Outputs, FullOutput, testing::ValuesIn(monitor_loop::OUTPUT_FAILURES),
                         named_rows::row_name);

} // namespace
