// A monitor whose link is down says so on standard error and exits with 1:
// the broker never listened, closed or reset the connection, or stopped
// answering PINGREQs. It never dies by a signal.
#include "delayed_link.hpp"
#include "monitor_loop.hpp"
#include "named_rows.hpp"
#include "program_fixture.hpp"

namespace {

using named_rows::PrintTo;

TEST(LinkDown, NoBrokerListening) {
  // Nothing listens on the port: the group's lock keeps it free.
  const auto start = Clock::now();
  const ProgramResult result = run_program(WATCH_PATH, at_broker(), 30s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_LT(Clock::now() - start, 10s);
  expect_monitor_gave_up(result, "could not connect");
  EXPECT_EQ(result.out, "");
}

struct DropCase {
  const char* name;
  bool reply_connack; // false: the broker drops it before the CONNACK
  bool reset;         // RST instead of FIN
  const char* reason;
};

class BrokerDrops : public ScriptedBrokerTest, public testing::WithParamInterface<DropCase> {};

TEST_P(BrokerDrops, ExitWithOneWithinAFewSeconds) {
  const DropCase& c = GetParam();
  if (c.reply_connack) {
    // No PINGRESP: with its one PINGREQ awaiting, the monitor sends nothing
    // after the drop, so the drop is the first thing it learns.
    broker_.reply_once(CONNECT_TYPE, connack(0));
    broker_.reply_every(SUBSCRIBE_TYPE, suback({0}));
  }
  start_watch();
  if (c.reply_connack) {
    wait_for_loop();
  } else {
    ASSERT_TRUE(broker_.wait_packet_type(CONNECT_TYPE, 1, SOON));
  }
  const auto dropped = Clock::now();
  ASSERT_TRUE(c.reset ? broker_.reset_connection() : broker_.close_connection());
  ASSERT_TRUE(watch_->wait_exit(SOON)) << watch_->err();
  EXPECT_LT(Clock::now() - dropped, 5s);
  expect_monitor_gave_up(watch_->result(), c.reason);
  EXPECT_EQ(watch_->out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Drops, BrokerDrops,
    testing::Values(DropCase{"closed_in_the_loop", true, false, "closed the connection"},
                    DropCase{"reset_in_the_loop", true, true, "connection to the broker failed"},
                    // The subscriptions still run first, on a dead link.
                    DropCase{"closed_before_connack", false, false, "closed the connection"},
                    DropCase{"reset_before_connack", false, true,
                             "connection to the broker failed"}),
    named_rows::row_name);

struct EndCase {
  const char* name;
  bool reset;
  const char* reason;
};

class EndBehindReports : public MonitorLoopTest, public testing::WithParamInterface<EndCase> {};

// 20 reports, then the broker's end straight behind them, which the
// PINGREQs that the monitor sends meanwhile meet: every report prints
// before the line that tells the end as it came.
TEST_P(EndBehindReports, EveryReportBeforeItPrints) {
  script_good_broker();
  start_watch();
  wait_for_loop();
  expect_reports_before_the_end_print(GetParam().reset, "",
                                      "sensorwatch: " + std::string(GetParam().reason) + " at " +
                                          BROKER_TEXT + "; exiting\n");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndBehindReports,
    testing::Values(EndCase{"closed", false,
                            "the broker closed the connection (it was stopped, or another "
                            "client connected as \"123456\", which closes an older session)"},
                    EndCase{"reset", true, "the connection to the broker failed"}),
    named_rows::row_name);

using UnansweredPing = ScriptedBrokerTest;

// The connection stays up but no PINGRESP ever comes: 30 s after the
// broker's last byte (one and a half keep-alives of 20 s, as the broker
// waits for us) the monitor gives up. Not sooner, and not for ever.
TEST_F(UnansweredPing, EndsTheMonitorAfterTheKeepAlive) {
  broker_.reply_once(CONNECT_TYPE, connack(0));
  broker_.reply_every(SUBSCRIBE_TYPE, suback({0}));
  start_watch();
  wait_for_loop();
  const auto first_ping = broker_.record().of_type(PINGREQ_TYPE).front().time;
  // Reports still print meanwhile: only the PINGRESP is missing.
  ASSERT_TRUE(broker_.send(publish(examples::IO.topic, IO_REPORT)));
  ASSERT_TRUE(watch_->wait_out_contains(IO_LINE, SOON));
  ASSERT_TRUE(watch_->wait_exit(60s)) << watch_->err();
  const auto waited = watch_->result().exited() ? Clock::now() - first_ping : 0s;
  EXPECT_GT(waited, 29s);
  EXPECT_LT(waited, 40s);
  expect_monitor_gave_up(watch_->result(),
                         "has not answered a PINGREQ within 30 s, one and a half keep-alives of "
                         "20 s");
  EXPECT_EQ(watch_->out(), IO_LINE);
}

// The monitor across the delayed link (1 ms each way) from the scripted
// broker, and 16 s in which every packet either way is lost; three reports
// go out 0.5 s into it. TCP's backoff brings the first retry through some
// 25 s after the last byte, past the keep-alive but well inside the 30 s
// that the broker waits itself: the monitor runs on and prints them.
TEST(Outage, OfSixteenSecondsEndsNothing) {
  if (const std::string missing = DelayedLink::missing_reason(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  if (programs_emulated()) {
    GTEST_SKIP() << "natively only: UnansweredPing.EndsTheMonitorAfterTheKeepAlive shows the "
                    "answer limit under emulation";
  }
  DelayedLink path("swout", 1ms);
  ASSERT_EQ(path.failure(), "");
  ASSERT_TRUE(path.enter_broker_side());
  FakeBroker broker(GROUP_PORT);
  path.go_home();
  ASSERT_TRUE(broker.is_listening());
  broker.reply_once(CONNECT_TYPE, connack(0));
  broker.reply_every(SUBSCRIBE_TYPE, suback({0x00}));
  broker.answer_pings(true);
  const std::vector<std::string> words = path.on_client_side(launch_words(WATCH_PATH));
  std::vector<std::string> args(words.begin() + 1, words.end());
  const std::vector<std::string> options = at_broker();
  args.insert(args.end(), options.begin(), options.end());
  StartedProgram watch(words.front(), args);
  ASSERT_TRUE(watch.started());
  ASSERT_TRUE(broker.wait_packet_type(PINGREQ_TYPE, 1, SOON)) << watch.err();
  ASSERT_TRUE(path.drop_all(true));
  const auto cut = Clock::now();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(broker.send(join({publish(examples::LIGHT.topic, LIGHT_REPORT),
                                publish(examples::TEMPERATURE.topic, TEMPERATURE_REPORT),
                                publish(examples::IO.topic, IO_REPORT)})));
  std::this_thread::sleep_until(cut + 16s);
  ASSERT_TRUE(path.drop_all(false));
  const bool printed = watch.wait_out_lines(3, 30s);
  std::printf("the three reports printed %.1f s after the outage began\n",
              std::chrono::duration<double>(Clock::now() - cut).count());
  ASSERT_TRUE(printed) << watch.err();
  EXPECT_FALSE(watch.has_exited()) << watch.err();
  watch.stop();
  EXPECT_EQ(watch.out(), LIGHT_LINE + TEMPERATURE_LINE + IO_LINE);
  EXPECT_EQ(watch.err(), "");
}

} // namespace
