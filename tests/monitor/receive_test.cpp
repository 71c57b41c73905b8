// The receive loop of the real program: which PUBLISH packets print which
// line, packets at the size limit, and the pace of its PINGREQs.
#include <algorithm>
#include <cstdio>
#include <numeric>

#include "monitor_loop.hpp"
#include "named_rows.hpp"

namespace {

using named_rows::PrintTo;

struct ReportCase {
  const char* name;
  Bytes packet;        // what the broker sends once the loop runs
  std::string out;     // the line it prints, if any
  bool notice = false; // a notice on standard error
};

class Reports : public MonitorLoopTest, public testing::WithParamInterface<ReportCase> {};

TEST_P(Reports, PrintTheirLineOrNothing) {
  const ReportCase& c = GetParam();
  run_loop_through({c.packet});
  EXPECT_EQ(watch_->out(), c.out + MARKER_LINE);
  EXPECT_EQ(!watch_->err().empty(), c.notice) << watch_->err();
  EXPECT_EQ(broker_.record().count(PUBACK_TYPE), 0);
}

Bytes with_bytes(const Bytes& payload, std::initializer_list<std::uint8_t> more) {
  Bytes longer = payload;
  longer.insert(longer.end(), more);
  return longer;
}

// The payload holds a filter, the topic none: nothing is printed.
Bytes filter_in_payload() {
  const std::string filter = examples::IO.topic;
  Bytes payload = IO_REPORT;
  payload.insert(payload.end(), filter.begin(), filter.end());
  return publish("546C0E83455C/IO/REQ", payload);
}

INSTANTIATE_TEST_SUITE_P(
    Loop, Reports,
    testing::Values(
        ReportCase{"light", publish(examples::LIGHT.topic, LIGHT_REPORT), LIGHT_LINE},
        ReportCase{"temperature", publish(examples::TEMPERATURE.topic, TEMPERATURE_REPORT),
                   TEMPERATURE_LINE},
        ReportCase{"io", publish(examples::IO.topic, IO_REPORT), IO_LINE},
        ReportCase{"temperature_lowest",
                   publish(examples::TEMPERATURE.topic, {0xFF, 0, 0, 0, 0, 0, 0xFF, 0x00, 0x00}),
                   "Rx Mac: ff 0 0 0 0 0 Status: 255, Temperature value: -1000\n"},
        ReportCase{"temperature_highest",
                   publish(examples::TEMPERATURE.topic, {0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}),
                   "Rx Mac: 0 0 0 0 0 0 Status: 0, Temperature value: 64535\n"},
        ReportCase{"longer_payload",
                   publish(examples::LIGHT.topic, with_bytes(LIGHT_REPORT, {0xFF, 0x00})),
                   LIGHT_LINE},
        ReportCase{"longer_topic_holding_io",
                   publish(std::string("plant/") + examples::IO.topic + "/2", IO_REPORT), IO_LINE},
        ReportCase{"filter_only_in_payload", filter_in_payload(), ""},
        ReportCase{"qos1_printed_never_acknowledged",
                   publish(examples::LIGHT.topic, LIGHT_REPORT, 1), LIGHT_LINE},
        ReportCase{
            "short_payload",
            publish(examples::LIGHT.topic, Bytes(LIGHT_REPORT.begin(), LIGHT_REPORT.end() - 1)), "",
            true},
        ReportCase{"empty_publish", {0x30, 0x00}, ""},
        ReportCase{"publish_of_one_byte", {0x30, 0x01, 0x00}, ""},
        ReportCase{"topic_past_the_end", {0x30, 0x04, 0x00, 0x10, 'a', 'b'}, ""}),
    named_rows::row_name);

using PacketLimit = ScriptedBrokerTest;

// A light report padded to a packet of `total` bytes (two length bytes).
Bytes padded_light_report(std::size_t total, const Bytes& head) {
  const std::size_t fixed = 3 + 2 + std::string(examples::LIGHT.topic).size();
  Bytes payload = head;
  payload.resize(total - fixed, 0x00);
  Bytes packet = publish(examples::LIGHT.topic, payload);
  EXPECT_EQ(packet.size(), total);
  return packet;
}

// 200 bytes in all is read and printed; 201 is refused and its body read
// and dropped unexamined, and the program goes on to print the next report.
TEST_F(PacketLimit, TwoHundredBytesHandledTwoHundredAndOneRefused) {
  script_good_broker();
  start_watch();
  wait_for_loop();
  ASSERT_TRUE(broker_.send(padded_light_report(200, LIGHT_REPORT)));
  ASSERT_TRUE(watch_->wait_out_contains(LIGHT_LINE, SOON)) << watch_->out();
  // Were it read, its zero payload would print a line of zeros.
  ASSERT_TRUE(broker_.send(padded_light_report(201, {})));
  send_marker_and_wait();
  EXPECT_FALSE(watch_->has_exited());
  watch_->stop();
  EXPECT_EQ(watch_->out(), LIGHT_LINE + MARKER_LINE);
}

using PingPace = ScriptedBrokerTest;

int pings_between(const BrokerRecord& record, Clock::time_point from, Clock::time_point to) {
  return static_cast<int>(
      std::count_if(record.packets.begin(), record.packets.end(), [&](const ReceivedPacket& p) {
        return p.type() == PINGREQ_TYPE && p.time >= from && p.time < to;
      }));
}

// A broker that answers: a PINGREQ each pass of about 10 ms. The bounds
// are wide; they catch a loop that stalls (a second a pass) or spins
// without its pause (thousands a second).
TEST_F(PingPace, AnsweredPingsGoOutTensASecond) {
  script_good_broker();
  start_watch();
  wait_for_loop();
  const auto from = Clock::now();
  std::this_thread::sleep_for(1s);
  const auto to = Clock::now();
  watch_->stop();
  const int pings = pings_between(broker_.record(), from, to);
  std::printf("PINGREQs in one second with an answering broker: %d\n", pings);
  EXPECT_GE(pings, 10);
  EXPECT_LE(pings, 150);
}

// A broker that never answers: exactly one PINGREQ awaits its PINGRESP,
// however many passes go by; an answer lets the next one go out.
TEST_F(PingPace, SilentBrokerGetsOnePingUntilItAnswers) {
  broker_.reply_once(CONNECT_TYPE, connack(0));
  broker_.reply_every(SUBSCRIBE_TYPE, suback({0}));
  start_watch();
  wait_for_loop();
  // Reports keep the loop busy meanwhile; a PUBLISH pass is where the
  // original loop sends two.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(broker_.send(publish(examples::LIGHT.topic, LIGHT_REPORT)));
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(broker_.record().count(PINGREQ_TYPE), 1);
  ASSERT_TRUE(broker_.send({0xD0, 0x00}));
  EXPECT_TRUE(broker_.wait_packet_type(PINGREQ_TYPE, 2, SOON));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(broker_.record().count(PINGREQ_TYPE), 2);
  EXPECT_FALSE(watch_->has_exited());
}

using ReportPace = ScriptedBrokerTest;

// A pass that prints a report pauses after its read and again after the
// report: 50 reports sent at once are 49 such passes, of at least 20 ms,
// from the first line to the last. A lower bound only (a busy machine
// makes it longer, never shorter); the margin is for when the test's
// reader saw the first line.
TEST_F(ReportPace, ABurstPrintsAtMostFiftyLinesASecond) {
  script_good_broker();
  start_watch();
  wait_for_loop();
  constexpr std::size_t COUNT = 50;
  Bytes burst;
  for (std::size_t i = 0; i < COUNT; ++i) {
    burst = join({burst, publish(examples::LIGHT.topic, LIGHT_REPORT)});
  }
  ASSERT_TRUE(broker_.send(burst));
  ASSERT_TRUE(watch_->wait_out_lines(COUNT, SOON)) << watch_->err();
  const auto lines = watch_->out_lines();
  const auto spread = lines.back().time - lines.front().time;
  std::printf("%zu reports sent at once printed over %.0f ms\n", COUNT,
              std::chrono::duration<double, std::milli>(spread).count());
  EXPECT_GE(spread, (COUNT - 1) * 20ms - 100ms);
  watch_->stop();
  EXPECT_EQ(report_lines(watch_->out()), std::vector<std::string>(COUNT, LIGHT_LINE));
}

using ReportDelay = ScriptedBrokerTest;

double mean_ms(const std::vector<double>& values, std::size_t from, std::size_t count) {
  return std::accumulate(values.begin() + static_cast<std::ptrdiff_t>(from),
                         values.begin() + static_cast<std::ptrdiff_t>(from + count), 0.0) /
         static_cast<double>(count);
}

// Hundreds of reports, one at a time, each waited for: the last shows as
// promptly as the first. Were PINGRESPs to pile up ahead of the reports,
// every report would wait about two passes (20 ms) longer than the one
// before: seconds by the end.
TEST_F(ReportDelay, StaysBoundedOverHundredsOfReports) {
  script_good_broker();
  start_watch();
  wait_for_loop();
  constexpr std::size_t REPORTS = 200;
  constexpr std::size_t SAMPLE = 20;
  std::vector<double> delays;
  for (std::size_t i = 0; i < REPORTS; ++i) {
    const auto sent = Clock::now();
    ASSERT_TRUE(broker_.send(publish(examples::LIGHT.topic, LIGHT_REPORT)));
    ASSERT_TRUE(watch_->wait_out_lines(i + 1, SOON)) << "report " << i;
    const auto shown = watch_->out_lines()[i].time;
    delays.push_back(std::chrono::duration<double, std::milli>(shown - sent).count());
    // A delay that grows with every report is clear long before the end;
    // stop there rather than wait out hundreds of ever longer delays.
    ASSERT_LT(delays.back(), 1000.0) << "report " << i << " of " << REPORTS;
  }
  const double first = mean_ms(delays, 0, SAMPLE);
  const double last = mean_ms(delays, REPORTS - SAMPLE, SAMPLE);
  std::printf("report delay: first %zu %.1f ms, last %zu %.1f ms, worst %.1f ms\n", SAMPLE, first,
              SAMPLE, last, *std::max_element(delays.begin(), delays.end()));
  EXPECT_LT(last, first + 250.0);
  EXPECT_LT(last, 1000.0);
}

} // namespace
