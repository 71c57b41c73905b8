// sensorwatch against a real broker: Debian's mosquitto on the group's
// port, reports published by mosquitto_pub from binary payload files.
#include "program_fixture.hpp"

namespace {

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

} // namespace
