// sensorwatch against a real broker: Debian's mosquitto on the group's
// port, reports published by mosquitto_pub from binary payload files.
#include "mosquitto.hpp"
#include "watch_fixture.hpp"

namespace {

class RealBroker : public testing::Test {
protected:
  void SetUp() override {
    if (!Mosquitto::available()) {
      GTEST_SKIP() << Mosquitto::missing_reason();
    }
    broker_ = std::make_unique<Mosquitto>(WATCH_PORT);
    ASSERT_TRUE(broker_->start()) << broker_->log();
    watch_ = std::make_unique<StartedProgram>(WATCH_PATH, std::vector<std::string>{});
    ASSERT_TRUE(watch_->started());
    // mosquitto logs each subscription as "<client> <qos> <topic>".
    ASSERT_TRUE(broker_->wait_log_contains(std::string("123456 0 ") + IO_TOPIC, SOON))
        << broker_->log() << watch_->err();
  }

  void TearDown() override {
    if (watch_) {
      watch_->stop();
    }
  }

  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<StartedProgram> watch_;
};

TEST_F(RealBroker, PrintsTheThreeExampleReports) {
  for (const auto& [topic, payload] :
       {std::pair{LIGHT_TOPIC, LIGHT_EXAMPLE}, std::pair{TEMPERATURE_TOPIC, TEMPERATURE_EXAMPLE},
        std::pair{IO_TOPIC, IO_EXAMPLE}}) {
    const ProgramResult sent = mosquitto_pub(WATCH_PORT, topic, payload);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  }
  ASSERT_TRUE(watch_->wait_out_lines(3, SOON)) << watch_->out() << broker_->log();
  EXPECT_EQ(watch_->out(), LIGHT_LINE + TEMPERATURE_LINE + IO_LINE);
  EXPECT_EQ(watch_->err(), "");
  // The session stays: mosquitto would drop a client that broke the
  // protocol, and the monitor would then exit.
  EXPECT_FALSE(watch_->has_exited());
}

TEST_F(RealBroker, StoppingTheBrokerEndsTheMonitor) {
  const auto stopped = Clock::now();
  broker_->stop();
  ASSERT_TRUE(watch_->wait_exit(SOON));
  EXPECT_LT(Clock::now() - stopped, 5s);
  const ProgramResult result = watch_->result();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("127.0.0.1:" + std::to_string(WATCH_PORT)), std::string::npos)
      << result.err;
  EXPECT_EQ(result.out, "");
}

} // namespace
