// --json and --time through the real monitor: every line on standard
// output in the one format asked for, each with the time it was read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iso_time.hpp"
#include "program_fixture.hpp"

namespace {

constexpr std::size_t TIME_LENGTH = 24;

// The line's time (at `at`) lies between `before` and `after`; the line
// with the time cut out is returned.
std::string without_time(const std::string& line, std::size_t at, std::int64_t before,
                         std::int64_t after) {
  if (line.size() < at + TIME_LENGTH) {
    ADD_FAILURE() << "too short for a time: " << line;
    return line;
  }
  const std::int64_t time = parse_iso_time(line.substr(at, TIME_LENGTH));
  EXPECT_GE(time, before) << line;
  EXPECT_LE(time, after) << line;
  return line.substr(0, at) + "T" + line.substr(at + TIME_LENGTH);
}

class StyledOutput : public ScriptedBrokerTest {
protected:
  // Starts the monitor with --json and `args` against a broker that refuses the
  // session and two of the three subscriptions, then sends one report of
  // each layout; the lines with their times checked and cut out.
  std::vector<std::string> run_refused_then_reports(std::vector<std::string> args,
                                                    std::size_t time_at) {
    args.insert(args.begin(), "--json");
    broker_.reply_once(CONNECT_TYPE, connack(5));
    broker_.reply_once(SUBSCRIBE_TYPE, suback({0x80}));
    broker_.reply_once(SUBSCRIBE_TYPE, suback({0x00}));
    broker_.reply_once(SUBSCRIBE_TYPE, suback({0x01}));
    broker_.answer_pings(true);
    const std::int64_t started = wall_clock_ms();
    start_watch(args);
    wait_for_loop();
    const std::int64_t sent = wall_clock_ms();
    for (const examples::Report& report : examples::REPORTS) {
      EXPECT_TRUE(broker_.send(publish(report.topic, report.payload)));
    }
    EXPECT_TRUE(watch_->wait_out_contains("\"io_state\":1}\n", SOON)) << watch_->out();
    const std::int64_t read = wall_clock_ms();
    watch_->stop();
    EXPECT_EQ(watch_->err(), "");
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(watch_->out())) {
      const bool report = lines.size() >= 3;
      lines.push_back(without_time(line, time_at, report ? sent : started, read));
    }
    return lines;
  }
};

TEST_F(StyledOutput, JsonMakesEveryLineAnObject) {
  // A lower-case gateway is the build's, upper case as ever.
  const std::vector<std::string> lines = run_refused_then_reports({"-g", "546c0e83455c"}, 9);
  const std::vector<std::string> expected{
      R"({"time":"T","event":"refused","return_code":5})",
      R"({"time":"T","event":"subscription_refused","granted_qos":-128})",
      R"({"time":"T","event":"subscription_refused","granted_qos":1})",
      R"({"time":"T","gateway":"546C0E83455C","node":"0a00ff123456","kind":"light","status":1,"light":300})",
      R"({"time":"T","gateway":"546C0E83455C","node":"0a00ff123456","kind":"temperature","status":0,"temperature":235})",
      R"({"time":"T","gateway":"546C0E83455C","node":"0a00ff123456","kind":"io","status":2,"io_number":3,"io_state":1})",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(StyledOutput, TimeGoesBeforeEachReportLineOnly) {
  // The start-up lines keep their text and gain no time: they are cut at
  // the end, where a line shorter than a time has none to cut.
  broker_.reply_once(CONNECT_TYPE, connack(0));
  broker_.reply_every(SUBSCRIBE_TYPE, suback({0x00}));
  broker_.answer_pings(true);
  start_watch({"--time"});
  wait_for_loop();
  const std::int64_t sent = wall_clock_ms();
  for (const examples::Report& report : examples::REPORTS) {
    ASSERT_TRUE(broker_.send(publish(report.topic, report.payload)));
  }
  ASSERT_TRUE(watch_->wait_out_contains("IO State: 1\n", SOON)) << watch_->out();
  const std::int64_t read = wall_clock_ms();
  watch_->stop();
  EXPECT_EQ(watch_->err(), "");
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(watch_->out())) {
    lines.push_back(without_time(line, 0, sent, read));
  }
  const std::vector<std::string> expected{
      "T Rx Mac: a 0 ff 12 34 56 Status: 1, Light value: 300",
      "T Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: 235",
      "T Rx Mac: a 0 ff 12 34 56 Status: 2 , IO Number: 3 , IO State: 1",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(StyledOutput, TimeLeavesTheStartUpLinesAsText) {
  broker_.reply_once(CONNECT_TYPE, connack(5));
  broker_.reply_every(SUBSCRIBE_TYPE, suback({0x80}));
  broker_.answer_pings(true);
  start_watch({"--time"});
  wait_for_loop();
  send_marker_and_wait();
  watch_->stop();
  const std::string out = watch_->out();
  const std::string start_up = "Unable to connect, return code 5\ngranted qos != 0, -128\n"
                               "granted qos != 0, -128\ngranted qos != 0, -128\n";
  ASSERT_GE(out.size(), start_up.size() + TIME_LENGTH);
  EXPECT_EQ(out.substr(0, start_up.size()), start_up);
  EXPECT_EQ(without_time(out.substr(start_up.size()), 0, 0, wall_clock_ms()), "T " + MARKER_LINE);
}

} // namespace
