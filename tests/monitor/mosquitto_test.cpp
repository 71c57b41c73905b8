// sensorwatch against a real broker: Debian's mosquitto on the group's
// port, reports published by mosquitto_pub from binary payload files.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "monitor_loop.hpp"
#include "named_rows.hpp"
#include "program_fixture.hpp"

namespace {

using named_rows::PrintTo;

// A private mosquitto, and the monitor subscribed to it.
class RealBroker : public GroupMosquittoTest {
protected:
  void SetUp() override {
    GroupMosquittoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    watch_ = start_subscribed_watch();
    ASSERT_FALSE(HasFailure());
  }

  void TearDown() override {
    if (watch_) {
      watch_->stop();
    }
    GroupMosquittoTest::TearDown();
  }

  std::unique_ptr<StartedProgram> watch_;
};

TEST_F(RealBroker, PrintsTheThreeExampleReports) {
  std::string expected;
  for (const examples::Report& report : examples::REPORTS) {
    const ProgramResult sent = mosquitto_pub(GROUP_PORT, report.topic, report.payload);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    expected += report.line;
  }
  ASSERT_TRUE(watch_->wait_out_lines(examples::REPORTS.size(), SOON)) << watch_->out();
  EXPECT_EQ(watch_->out(), expected);
  EXPECT_EQ(watch_->err(), "");
  // The session stays: mosquitto would drop a client that broke the
  // protocol, and the monitor would then exit.
  EXPECT_FALSE(watch_->has_exited());
}
TEST_F(RealBroker, StoppingTheBrokerEndsTheMonitor) {
  const auto stopped = Clock::now();
  broker().stop();
  ASSERT_TRUE(watch_->wait_exit(SOON));
  EXPECT_LT(Clock::now() - stopped, 5s);
  const ProgramResult result = watch_->result();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("127.0.0.1:" + std::to_string(GROUP_PORT)), std::string::npos)
      << result.err;
  EXPECT_EQ(result.out, "");
}

using StoppedBroker = StoppedBrokerTest;

// mosquitto stopped with 1,500 reports on their way, most of them in the
// monitor's socket: every one there prints (at the build's 49 a second).
TEST_F(StoppedBroker, EveryReportInTheSocketPrints) {
  if (programs_emulated()) {
    GTEST_SKIP() << "natively only: Ends/EndBehindReports.EveryReportBeforeItPrints shows it "
                    "under emulation";
  }
  expect_stop_loses_nothing_in_the_socket(WATCH_PATH, 1500);
}

// A broker that already holds a retained report on each topic before the
// monitor starts.
class RetainedReports : public GroupMosquittoTest {
protected:
  void retain(const std::string& topic, const Bytes& payload) {
    const ProgramResult sent = mosquitto_pub(GROUP_PORT, topic, payload, {"-r"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  }

  void start_watch() {
    watch_ = start_subscribed_watch();
    ASSERT_FALSE(HasFailure());
  }

  std::unique_ptr<StartedProgram> watch_;
};

// Each retained report comes right after its SUBACK, where the next
// exchange awaits its own: all three print at start, in the order of the
// subscriptions, as mosquitto_sub would show them.
TEST_F(RetainedReports, AllThreePrintAtStart) {
  retain(examples::LIGHT.topic, LIGHT_REPORT);
  retain(examples::TEMPERATURE.topic, TEMPERATURE_REPORT);
  retain(examples::IO.topic, IO_REPORT);
  start_watch();
  ASSERT_TRUE(watch_->wait_out_lines(3, SOON)) << watch_->out();
  EXPECT_EQ(watch_->out(), LIGHT_LINE + TEMPERATURE_LINE + IO_LINE);
  EXPECT_FALSE(watch_->has_exited()) << watch_->err();
}

// A retained message too long for the buffer whose payload holds a whole
// report packet: dropped whole at start-up, no line from inside it, and the
// PINGRESPs after it are read as PINGRESPs, so the monitor does not give up
// on a broker that answers.
TEST_F(RetainedReports, ALongRetainedMessageIsDroppedWhole) {
  Bytes payload = mqtt_bytes::publish(examples::LIGHT.topic, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  payload.resize(300, 0x00);
  retain(examples::LIGHT.topic, payload);
  start_watch();
  EXPECT_FALSE(watch_->wait_exit(25s)) << watch_->err();
  const ProgramResult sent = mosquitto_pub(GROUP_PORT, examples::IO.topic, IO_REPORT);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  ASSERT_TRUE(watch_->wait_out_contains(IO_LINE, SOON)) << watch_->out();
  EXPECT_EQ(watch_->out(), IO_LINE);
}

struct LongRetainedRow {
  const char* name;
  const examples::Report& report; // its topic bears the long message, then this report
  std::string notice;             // the one line on standard error
};

class MegabyteRetained : public RetainedReports,
                         public testing::WithParamInterface<LongRetainedRow> {};

// A retained message of 1 MB on a subscribed topic, its payload whole
// report packets end to end: none of them prints, the message is told on
// standard error, and a report published after it prints as soon as the
// message's last byte has been read. The report's delay is printed; it is
// a figure, not a bound (the test waits up to two minutes for the line).
// On the first topic the message comes during the subscriptions; on the
// last one, in the loop.
TEST_P(MegabyteRetained, HoldsUpTheNextReportOnlyWhileItsBytesCome) {
  const LongRetainedRow& row = GetParam();
  const Bytes inner = mqtt_bytes::publish(row.report.topic, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  Bytes payload;
  while (payload.size() + inner.size() <= 1024 * 1024) {
    payload.insert(payload.end(), inner.begin(), inner.end());
  }
  payload.resize(1024 * 1024, 0x00);
  retain(row.report.topic, payload);
  const auto started = Clock::now();
  start_watch();
  const ProgramResult sent = mosquitto_pub(GROUP_PORT, row.report.topic, row.report.payload);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  const auto published = Clock::now();
  const std::string& line = row.report.line;
  ASSERT_TRUE(watch_->wait_out_contains(line, 120s)) << watch_->out() << watch_->err();
  const auto shown = watch_->out_lines().back().time;
  std::printf("1 MB retained on %s: the report after it showed %.0f ms after it was published "
              "(%.0f ms after the monitor started)\n",
              row.report.topic,
              std::chrono::duration<double, std::milli>(shown - published).count(),
              std::chrono::duration<double, std::milli>(shown - started).count());
  EXPECT_FALSE(watch_->has_exited()) << watch_->err();
  watch_->stop();
  EXPECT_EQ(watch_->out(), line);
  EXPECT_EQ(watch_->err(), row.notice);
}

INSTANTIATE_TEST_SUITE_P(
    Topics, MegabyteRetained,
    testing::Values(
        LongRetainedRow{"first_topic", examples::LIGHT,
                        "sensorwatch: PUBLISH on topic \"546C0E83455C/LIGHT/RES\" with a "
                        "remaining length of 1048600 bytes is longer than the 200-byte buffer; "
                        "not shown\n"},
        LongRetainedRow{"last_topic", examples::IO,
                        "sensorwatch: PUBLISH on topic \"546C0E83455C/IO/RES\" with a remaining "
                        "length of 1048597 bytes is longer than the 200-byte buffer; not shown\n"}),
    named_rows::row_name);

using BrokerBurst = RealBroker;

// 2,000 reports published at once: mosquitto queues them while the monitor
// prints one a pass, for far longer than the keep-alive. Every one prints,
// in order; the monitor keeps mosquitto's keep-alive satisfied, so the
// broker never drops it.
TEST_F(BrokerBurst, TwoThousandReportsAllPrintInOrder) {
  if (programs_emulated()) {
    GTEST_SKIP() << "natively only: Sizes/Burst.EveryReportPrintsOnceAndInOrder/1100 shows it "
                    "under emulation";
  }
  constexpr int COUNT = 2000;
  const auto folder =
      std::filesystem::temp_directory_path() / ("sensorwatch-burst-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto lines = folder / "reports";
  std::string expected;
  {
    // mosquitto_pub -l sends one message per line: payload bytes from 0x10
    // upwards never hold a line end (or a NUL).
    std::ofstream out(lines, std::ios::binary);
    for (int i = 0; i < COUNT; ++i) {
      const auto high = static_cast<std::uint8_t>(0x10 + i / 200);
      const auto low = static_cast<std::uint8_t>(0x10 + i % 200);
      const std::uint8_t report[] = {high, low, 0x20, 0x20, 0x20, 0x20, 0x30, 0x31, 0x32};
      out.write(reinterpret_cast<const char*>(report), sizeof report);
      out.put('\n');
      char line[96];
      std::snprintf(line, sizeof line,
                    "Rx Mac: %x %x 20 20 20 20 Status: 48 , IO Number: 49 , IO State: 50\n", high,
                    low);
      expected += line;
    }
  }
  ChildStreams from_file;
  from_file.in_file = lines.string();
  const auto sent_at = Clock::now();
  const ProgramResult sent = run_program(
      MOSQUITTO_PUB_PATH,
      {"-h", "127.0.0.1", "-p", std::to_string(GROUP_PORT), "-t", examples::IO.topic, "-l"}, 60s,
      from_file);
  std::filesystem::remove_all(folder);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  ASSERT_TRUE(watch_->wait_out_lines(COUNT, 120s))
      << "lines: " << watch_->out_lines().size() << "\n"
      << watch_->err();
  std::printf("2000 reports through mosquitto drained in %.1f s\n",
              std::chrono::duration<double>(Clock::now() - sent_at).count());
  EXPECT_FALSE(watch_->wait_exit(2s)) << watch_->err();
  EXPECT_EQ(watch_->out(), expected);
  EXPECT_EQ(broker().log().find("Client 123456 disconnected"), std::string::npos) << broker().log();
  EXPECT_EQ(broker().log().find("123456 has exceeded timeout"), std::string::npos)
      << broker().log();
}

struct ClosedStreamRow {
  const char* name;
  bool close_in;
  bool close_out;
  bool close_err;
};

class ClosedStreamWithMosquitto : public GroupMosquittoTest,
                                  public testing::WithParamInterface<ClosedStreamRow> {};

// Started with a standard stream closed, the monitor's session with a real
// broker stays sound: mosquitto would drop a client that wrote text into
// the connection. Reports print whenever standard output is open; with it
// closed, the monitor has no work and ends before it connects.
TEST_P(ClosedStreamWithMosquitto, TheSessionStaysSound) {
  const ClosedStreamRow& row = GetParam();
  StartedProgram watch(WATCH_PATH, at_broker(),
                       closed_streams(row.close_in, row.close_out, row.close_err));
  ASSERT_TRUE(watch.started());
  if (row.close_out) {
    ASSERT_TRUE(watch.wait_exit(SOON)) << watch.err();
    expect_exit_status(watch.result(), 2);
    EXPECT_EQ(watch.err(), "sensorwatch: standard output is closed, so the report lines would "
                           "go nowhere; exiting\n");
    EXPECT_EQ(broker().log().find("123456"), std::string::npos) << broker().log();
    return;
  }
  ASSERT_TRUE(wait_subscribed(examples::MONITOR_CLIENT_ID, examples::IO.topic));
  // A short report makes a notice on standard error, then a whole one.
  ASSERT_EQ(mosquitto_pub(GROUP_PORT, examples::LIGHT.topic, {0x01}).exit_code, 0);
  ASSERT_EQ(mosquitto_pub(GROUP_PORT, examples::LIGHT.topic, LIGHT_REPORT).exit_code, 0);
  ASSERT_TRUE(watch.wait_out_contains(LIGHT_LINE, SOON)) << watch.out();
  EXPECT_FALSE(watch.wait_exit(1500ms)) << watch.err();
  EXPECT_EQ(broker().log().find("Client 123456 disconnected"), std::string::npos);
  EXPECT_EQ(broker().log().find("123456 closed its connection"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStreamWithMosquitto,
                         testing::Values(ClosedStreamRow{"input_closed", true, false, false},
                                         ClosedStreamRow{"output_closed", false, true, false},
                                         ClosedStreamRow{"error_closed", false, false, true}),
                         named_rows::row_name);

} // namespace
