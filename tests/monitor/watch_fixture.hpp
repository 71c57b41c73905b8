// What the sensorwatch program tests share: the test build of the program
// (it reaches 127.0.0.1:MONITOR_TEST_PORT), packet builders and a fixture
// that plays a well-behaved broker unless a test scripts otherwise.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_broker.hpp"
#include "monitor.hpp"
#include "mqtt_bytes.hpp"
#include "run_program.hpp"

using namespace std::chrono_literals;

inline constexpr std::uint16_t WATCH_PORT = MONITOR_TEST_PORT;
inline const std::string WATCH_PATH = std::string(MONITOR_TEST_PROGRAMS_DIR) + "/sensorwatch";

// Generous bounds: they catch a program that hangs, not one that is slow.
inline constexpr std::chrono::milliseconds SOON = 10s;

using mqtt_bytes::connack;
using mqtt_bytes::join;
using mqtt_bytes::publish;
using mqtt_bytes::suback;

// The three example reports and their lines.
inline const Bytes LIGHT_EXAMPLE{0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x01, 0x2C, 0x01};
inline const Bytes TEMPERATURE_EXAMPLE{0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x00, 0xD3, 0x04};
inline const Bytes IO_EXAMPLE{0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x02, 0x03, 0x01};
inline const std::string LIGHT_LINE = "Rx Mac: a 0 ff 12 34 56 Status: 1, Light value: 300\n";
inline const std::string TEMPERATURE_LINE =
    "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: 235\n";
inline const std::string IO_LINE =
    "Rx Mac: a 0 ff 12 34 56 Status: 2 , IO Number: 3 , IO State: 1\n";
// A report no case prints, sent after a case to show it was handled.
inline const Bytes MARKER_REPORT{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x63, 0x39, 0x30};
inline const std::string MARKER_LINE = "Rx Mac: 1 2 3 4 5 6 Status: 99, Light value: 12345\n";

class WatchTest : public testing::Test {
protected:
  WatchTest() : broker_(WATCH_PORT) {}

  void SetUp() override { ASSERT_TRUE(broker_.is_listening()) << "port " << WATCH_PORT; }

  // The broker every test gets unless it scripts its own: accepts, grants
  // QoS 0 and answers pings.
  void script_good_broker() {
    broker_.reply_once(CONNECT_TYPE, connack(0));
    broker_.reply_every(SUBSCRIBE_TYPE, suback({0x00}));
    broker_.answer_pings(true);
  }

  void start(const std::vector<std::string>& args = {}) {
    watch_ = std::make_unique<StartedProgram>(WATCH_PATH, args);
    ASSERT_TRUE(watch_->started()) << WATCH_PATH;
  }

  // Start-up and the three exchanges are over and the loop runs: it has
  // sent its first PINGREQ.
  void wait_for_loop() {
    ASSERT_TRUE(broker_.wait_packet_type(SUBSCRIBE_TYPE, REPORT_TOPIC_COUNT, SOON)) << watch_->err();
    ASSERT_TRUE(broker_.wait_packet_type(PINGREQ_TYPE, 1, SOON)) << watch_->err();
  }

  // Sends the marker report and waits for its line: everything sent
  // before it has been read and handled by then.
  void send_marker_and_wait() {
    ASSERT_TRUE(broker_.send(publish(LIGHT_TOPIC, MARKER_REPORT)));
    ASSERT_TRUE(watch_->wait_out_contains(MARKER_LINE, SOON)) << watch_->out();
  }

  FakeBroker broker_;
  std::unique_ptr<StartedProgram> watch_;
};
