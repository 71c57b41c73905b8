// What the tests that drive the test build of the real programs share
// (add_program_tests in tests/CMakeLists.txt gives GROUP_TEST_DEFAULT_PORT
// and GROUP_TEST_PROGRAMS_DIR): the programs' paths, the broker port of
// the test process's own (claimed at its start, see test_port.hpp) and how
// the programs are told it, the example data under the names these tests
// use, and the two fixtures: the monitor against the scripted broker, and
// a private mosquitto, both on that port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "examples.hpp"
#include "fake_broker.hpp"
#include "monitor.hpp"
#include "mosquitto_fixture.hpp"
#include "mqtt_bytes.hpp"
#include "run_program.hpp"
#include "test_port.hpp"
#include "text_file.hpp"

using namespace std::chrono_literals;

// The test's broker port; 0 when the pool had none free (the fixtures
// then fail, naming the pool).
inline const std::uint16_t GROUP_PORT = own_test_port();
inline const std::string WATCH_PATH = std::string(GROUP_TEST_PROGRAMS_DIR) + "/sensorwatch";
inline const std::string POKE_PATH = std::string(GROUP_TEST_PROGRAMS_DIR) + "/sensorpoke";
// How both programs name the test's broker in their messages.
inline const std::string BROKER_TEXT = "127.0.0.1:" + std::to_string(GROUP_PORT);
// The broker that the test build names when it is given none: in --version
// and --help, and in the lines of a run left without -p.
inline const std::string DEFAULT_BROKER_TEXT =
    "127.0.0.1:" + std::to_string(GROUP_TEST_DEFAULT_PORT);

// `args` after the options that point a program at the test's broker.
inline std::vector<std::string> at_broker(const std::vector<std::string>& args = {}) {
  std::vector<std::string> words{"-h", "127.0.0.1", "-p", std::to_string(GROUP_PORT)};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// Generous bounds: they catch a program that hangs, not one that is slow.
inline constexpr std::chrono::milliseconds SOON = 10s;

using mqtt_bytes::connack;
using mqtt_bytes::join;
using mqtt_bytes::publish;
using mqtt_bytes::suback;

inline const Bytes& LIGHT_REPORT = examples::LIGHT.payload;
inline const Bytes& TEMPERATURE_REPORT = examples::TEMPERATURE.payload;
inline const Bytes& IO_REPORT = examples::IO.payload;
inline const std::string& LIGHT_LINE = examples::LIGHT.line;
inline const std::string& TEMPERATURE_LINE = examples::TEMPERATURE.line;
inline const std::string& IO_LINE = examples::IO.line;

// The report lines among a monitor's output, each with its newline.
inline std::vector<std::string> report_lines(const std::string& out) {
  std::vector<std::string> reports;
  for (const std::string& line : lines_of(out)) {
    if (line.starts_with("Rx Mac:")) {
      reports.push_back(line + "\n");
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
  expect_exit_status(result, 1);
  expect_one_err_line(result, reason);
  EXPECT_NE(result.err.find(BROKER_TEXT), std::string::npos) << result.err;
}

// Standard streams for a child with the named ones closed.
inline ChildStreams closed_streams(bool in, bool out, bool err) {
  ChildStreams streams;
  streams.close_in = in;
  streams.close_out = out;
  streams.close_err = err;
  return streams;
}

// A report no case prints, sent after a case to show it was handled.
inline const Bytes MARKER_REPORT{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x63, 0x39, 0x30};
inline const std::string MARKER_LINE = "Rx Mac: 1 2 3 4 5 6 Status: 99, Light value: 12345\n";

// The real monitor against the scripted broker on the test's port.
class ScriptedBrokerTest : public testing::Test {
protected:
  ScriptedBrokerTest() : broker_(GROUP_PORT) {}

  void SetUp() override {
    ASSERT_NE(GROUP_PORT, 0) << "no free port in " << test_port_pool();
    ASSERT_TRUE(broker_.is_listening()) << "port " << GROUP_PORT;
  }

  // The broker every test gets unless it scripts its own: accepts, grants
  // QoS 0 and answers pings.
  void script_good_broker() {
    broker_.reply_once(CONNECT_TYPE, connack(0));
    broker_.reply_every(SUBSCRIBE_TYPE, suback({0x00}));
    broker_.answer_pings(true);
  }

  // The monitor, pointed at this broker before `args`.
  void start_watch(const std::vector<std::string>& args = {}) {
    watch_ = std::make_unique<StartedProgram>(WATCH_PATH, at_broker(args));
    ASSERT_TRUE(watch_->started()) << WATCH_PATH;
  }

  // Start-up and every subscription exchange are over and the loop runs:
  // it has sent its first PINGREQ.
  void wait_for_loop() {
    // LIGHT, TEMPERATURE and IO.
    ASSERT_TRUE(broker_.wait_packet_type(SUBSCRIBE_TYPE, 3, SOON)) << watch_->err();
    ASSERT_TRUE(broker_.wait_packet_type(PINGREQ_TYPE, 1, SOON)) << watch_->err();
  }

  // Sends the marker report and waits for its line: everything sent
  // before it has been read and handled by then.
  void send_marker_and_wait() {
    ASSERT_TRUE(broker_.send(publish(examples::LIGHT.topic, MARKER_REPORT)));
    ASSERT_TRUE(watch_->wait_out_contains(MARKER_LINE, SOON)) << watch_->out();
  }

  FakeBroker broker_;
  std::unique_ptr<StartedProgram> watch_;
};

// A private mosquitto on the test's port.
class GroupMosquittoTest : public MosquittoTest {
protected:
  GroupMosquittoTest() : MosquittoTest(GROUP_PORT) {}

  // The group's monitor, once mosquitto has logged its subscriptions.
  std::unique_ptr<StartedProgram> start_subscribed_watch() {
    return start_subscribed_monitor(WATCH_PATH, at_broker());
  }
};
