// Both programs against three MQTT 3.1.1 brokers: mosquitto, aedes and
// RabbitMQ. The gateway's part is played by mosquitto_pub, the command's
// receiver by mosquitto_sub. Each broker is started once for its cases.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "brokers.hpp"
#include "examples.hpp"
#include "overlap.hpp"
#include "test_port.hpp"

namespace {

using namespace std::chrono_literals;

// The monitor notices a closed connection within about one receive pass.
constexpr auto EXIT_WAIT = 30s;

const std::string WATCH = PROGRAMS_DIR "/sensorwatch";
const std::string POKE = PROGRAMS_DIR "/sensorpoke";

using examples::REPORTS;

// The broker's MQTT port, claimed for this process (each broker's cases
// run in one); RabbitMQ claims its epmd's and its node's ports beside it.
const std::uint16_t BROKERS_PORT = own_test_port();

const std::vector<std::string> V311{"-V", "mqttv311"};

template <typename Broker> std::unique_ptr<Broker> make_broker() {
  const std::filesystem::path folder = WORK_DIR;
  if constexpr (std::is_same_v<Broker, RabbitBroker>) {
    return std::make_unique<RabbitBroker>(
        RabbitBroker::Ports{BROKERS_PORT, claim_test_port(), claim_test_port()}, folder);
  } else {
    return std::make_unique<Broker>(BROKERS_PORT, folder);
  }
}

template <typename Broker> class BrokerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (BROKERS_PORT != 0) {
      broker_ = make_broker<Broker>();
    }
  }
  static void TearDownTestSuite() { broker_.reset(); }

  // A case that stops the broker leaves it to the next case to start it.
  void SetUp() override {
    ASSERT_TRUE(broker_) << "no free ports in the pool " << test_port_pool();
    if (const auto reason = broker_->missing_reason(); !reason.empty()) {
      GTEST_SKIP() << Broker::NAME << " cannot run here: " << reason;
    }
    if (!running_) {
      running_ = broker_->start();
      if (!running_) {
        GTEST_SKIP() << Broker::NAME << " did not start on port " << BROKERS_PORT << ":\n"
                     << log_tail(broker_->log());
      }
    }
  }

  Broker& broker() { return *broker_; }
  void broker_stopped() {
    broker_->stop();
    running_ = false;
  }

  std::unique_ptr<StartedProgram> start_monitor() {
    return start_subscribed_monitor(WATCH, BROKERS_PORT, *broker_);
  }

private:
  static inline std::unique_ptr<Broker> broker_;
  static inline bool running_ = false;
};

struct BrokerName {
  template <typename Broker> static std::string GetName(int) { return Broker::NAME; }
};

using Brokers = ::testing::Types<MosquittoBroker, AedesBroker, RabbitBroker>;
TYPED_TEST_SUITE(BrokerTest, Brokers, BrokerName);

TYPED_TEST(BrokerTest, MonitorPrintsEachExampleReport) {
  auto watch = this->start_monitor();
  if (this->HasFailure()) {
    return;
  }
  std::string expected;
  for (const auto& report : REPORTS) {
    const auto sent = mosquitto_pub(BROKERS_PORT, report.topic, report.payload, V311);
    ASSERT_EQ(sent.exit_code, 0) << report.topic << ": " << sent.err;
    expected += report.line;
  }
  EXPECT_TRUE(watch->wait_out_lines(REPORTS.size(), LINE_WAIT)) << watch->out();
  watch->stop();
  EXPECT_EQ(watch->out(), expected);
  EXPECT_EQ(watch->err(), "");
}

TYPED_TEST(BrokerTest, PublisherCommandArrivesWithItsSixBytes) {
  const std::string topic = "546C0E83455C/LIGHT/REQ";
  auto listener = start_mosquitto_sub(BROKERS_PORT, topic, 1,
                                      {"-N", "-V", "mqttv311", "-i", "brokers-listener"});
  ASSERT_TRUE(this->broker().wait_subscribed("brokers-listener", topic, SUBSCRIBE_WAIT))
      << listener->err() << "\n"
      << log_tail(this->broker().log());

  const auto run =
      run_program(POKE, at_port(BROKERS_PORT, examples::worked_command_on(topic)), RUN_TIMEOUT);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, examples::worked_echo_on(topic));
  EXPECT_EQ(run.err, "");

  EXPECT_TRUE(listener->wait_exit(LINE_WAIT)) << "nothing received";
  EXPECT_EQ(listener->out(), examples::WORKED_PAYLOAD);
}

// Runs in a row, each closing its connection right after its PUBLISH: a
// broker must still get every one of them.
TYPED_TEST(BrokerTest, PublisherRunsInARowAllArrive) {
  constexpr int RUNS = 20;
  const std::string topic = "546C0E83455C/IO/REQ";
  auto listener =
      start_mosquitto_sub(BROKERS_PORT, topic, RUNS, {"-N", "-V", "mqttv311", "-i", "brokers-row"});
  ASSERT_TRUE(this->broker().wait_subscribed("brokers-row", topic, SUBSCRIBE_WAIT))
      << log_tail(this->broker().log());
  std::string expected;
  for (int run_number = 0; run_number < RUNS; ++run_number) {
    const std::string last = std::to_string(run_number);
    const auto run = run_program(
        POKE, at_port(BROKERS_PORT, {topic, "a", "b", "c", "d", "e", last}), RUN_TIMEOUT);
    ASSERT_EQ(run.exit_code, 0) << "run " << run_number << ": " << run.err;
    // The last argument is hexadecimal text: "10" is 16.
    expected +=
        std::string("\x0A\x0B\x0C\x0D\x0E", 5) + static_cast<char>(std::stoi(last, nullptr, 16));
  }
  EXPECT_TRUE(listener->wait_exit(LINE_WAIT)) << listener->out().size() << " bytes received";
  EXPECT_EQ(listener->out(), expected);
}

// Runs started together all connect as "pubme"; a broker keeps only the
// newest session of a name. A run whose command the broker dropped must
// not exit 0, RabbitMQ's superseded client too, which it ends in order.
TYPED_TEST(BrokerTest, PublisherOverlappingRunsNeverExitZeroForALostCommand) {
  constexpr int ROUNDS = 5;
  constexpr int PER_ROUND = 30;
  const std::string topic = "546C0E83455C/TEMPERATURE/REQ";
  auto listener = start_mosquitto_sub(BROKERS_PORT, topic, ROUNDS * PER_ROUND,
                                      {"-F", "%x", "-V", "mqttv311", "-i", "brokers-overlap"});
  ASSERT_TRUE(this->broker().wait_subscribed("brokers-overlap", topic, SUBSCRIBE_WAIT))
      << log_tail(this->broker().log());
  const OverlapFigures figures =
      run_overlapping(POKE, topic, ROUNDS, PER_ROUND, *listener, at_port(BROKERS_PORT));
  std::printf("%s, %d rounds of %d runs together: %s\n", TypeParam::NAME, ROUNDS, PER_ROUND,
              describe(figures).c_str());
  EXPECT_EQ(figures.other_endings, 0) << figures.first_other;
  EXPECT_GT(figures.exited_zero, 0) << describe(figures);
  EXPECT_EQ(figures.lost_but_zero, 0) << describe(figures) << "\n"
                                      << log_tail(this->broker().log());
}

TYPED_TEST(BrokerTest, MonitorExitsWhenTheBrokerStops) {
  auto watch = this->start_monitor();
  if (this->HasFailure()) {
    return;
  }
  this->broker_stopped();
  ASSERT_TRUE(watch->wait_exit(EXIT_WAIT)) << "still running after the broker stopped";
  const auto result = watch->result();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("127.0.0.1"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(std::to_string(BROKERS_PORT)), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
}

} // namespace
