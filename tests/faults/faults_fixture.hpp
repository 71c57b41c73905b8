// What the fault tests share: both programs built for this group's port, a
// fake broker on that port, and the checks every fault ends with: how the
// program ended (never by a signal, never past the waits) and which of its
// lines are report lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_broker.hpp"
#include "monitor.hpp"
#include "mqtt_bytes.hpp"
#include "run_program.hpp"

using namespace std::chrono_literals;

inline constexpr std::uint16_t FAULTS_PORT = FAULTS_TEST_PORT;
inline const std::string WATCH_PATH = std::string(FAULTS_TEST_PROGRAMS_DIR) + "/sensorwatch";
inline const std::string POKE_PATH = std::string(FAULTS_TEST_PROGRAMS_DIR) + "/sensorpoke";
inline const std::string BROKER_TEXT = "127.0.0.1:" + std::to_string(FAULTS_PORT);

// Generous: they tell a hang from a slow machine.
inline constexpr std::chrono::milliseconds SOON = 10s;
// The monitor gives up on a PINGREQ unanswered for the keep-alive (20 s);
// start-up before it takes at most four reads of about a second each.
inline constexpr std::chrono::milliseconds PING_GIVE_UP_BOUND = 45s;

inline const Bytes LIGHT_REPORT{0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x01, 0x2C, 0x01};
inline const std::string LIGHT_LINE = "Rx Mac: a 0 ff 12 34 56 Status: 1, Light value: 300";
inline const Bytes IO_REPORT{0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x02, 0x03, 0x01};
inline const std::string IO_LINE = "Rx Mac: a 0 ff 12 34 56 Status: 2 , IO Number: 3 , IO State: 1";

// Bytes from a fixed seed: the same stream on every run.
inline Bytes random_bytes(std::uint32_t seed, std::size_t count) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes bytes(count);
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(byte(generator));
  }
  return bytes;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The report lines among a monitor's output.
inline std::vector<std::string> report_lines(const std::string& out) {
  std::vector<std::string> reports;
  for (const std::string& line : lines_of(out)) {
    if (line.starts_with("Rx Mac:")) {
      reports.push_back(line);
    }
  }
  return reports;
}

// Ended by itself with `status`, not by a signal or the test's timeout.
inline void expect_exit_status(const ProgramResult& result, int status) {
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0) << "ended by a signal";
  EXPECT_EQ(result.exit_code, status) << result.err;
}

// Standard error is exactly one line, holding `phrase`.
inline void expect_one_err_line(const ProgramResult& result, const std::string& phrase) {
  EXPECT_NE(result.err.find(phrase), std::string::npos) << result.err;
  EXPECT_EQ(lines_of(result.err).size(), 1U) << result.err;
  EXPECT_TRUE(!result.err.empty() && result.err.back() == '\n') << result.err;
}

// A monitor that exited because its link went down: status 1 and one line
// that names the broker.
inline void expect_monitor_gave_up(const ProgramResult& result, const std::string& reason) {
  expect_exit_status(result, EXIT_LINK_DOWN);
  expect_one_err_line(result, reason);
  EXPECT_NE(result.err.find(BROKER_TEXT), std::string::npos) << result.err;
}

// Sends `bytes` one at a time with `gap` between them, until they are all
// sent or the connection is gone. Returns how many went out.
inline std::size_t dribble(FakeBroker& broker, const Bytes& bytes, std::chrono::milliseconds gap) {
  std::size_t sent = 0;
  for (const std::uint8_t byte : bytes) {
    if (!broker.send({byte})) {
      break;
    }
    ++sent;
    std::this_thread::sleep_for(gap);
  }
  return sent;
}

// A fake broker on the group's port, and the monitor or publisher run
// against it.
class FaultTest : public testing::Test {
protected:
  FaultTest() : broker_(FAULTS_PORT) {}

  void SetUp() override { ASSERT_TRUE(broker_.is_listening()) << "port " << FAULTS_PORT; }

  // Accepts the session, grants every subscription and answers pings.
  void script_good_broker() {
    broker_.reply_once(CONNECT_TYPE, mqtt_bytes::connack(0));
    broker_.reply_every(SUBSCRIBE_TYPE, mqtt_bytes::suback(0));
    broker_.answer_pings(true);
  }

  void start_watch() {
    watch_ = std::make_unique<StartedProgram>(WATCH_PATH, std::vector<std::string>{});
    ASSERT_TRUE(watch_->started()) << WATCH_PATH;
  }

  // Start-up and the subscriptions are over: the loop has sent a PINGREQ.
  void wait_for_loop() {
    ASSERT_TRUE(broker_.wait_packet_type(SUBSCRIBE_TYPE, REPORT_TOPIC_COUNT, SOON)) << watch_->err();
    ASSERT_TRUE(broker_.wait_packet_type(PINGREQ_TYPE, 1, SOON)) << watch_->err();
  }

  FakeBroker broker_;
  std::unique_ptr<StartedProgram> watch_;
};
