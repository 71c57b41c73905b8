#include "mosquitto_fixture.hpp"

#include <iostream>

#include "examples.hpp"

MosquittoTest::MosquittoTest(std::uint16_t port, std::filesystem::path parent)
    : port_(port), parent_(std::move(parent)) {}

void MosquittoTest::SetUp() {
  if (!Mosquitto::available()) {
    GTEST_SKIP() << Mosquitto::missing_reason();
  }
  ASSERT_FALSE(port_accepts(port_)) << "something listens on port " << port_ << " already";
  broker_ = std::make_unique<Mosquitto>(port_, parent_);
  configure(*broker_);
  if (HasFatalFailure()) {
    return;
  }
  ASSERT_TRUE(broker_->start()) << broker_->log();
}

void MosquittoTest::TearDown() {
  // GoogleTest calls TearDown after a skipped or failed SetUp too, when there may be no broker.
  // The log is read before the reset destroys it.
  if (broker_ && HasFailure()) {
    std::cout << "mosquitto's log on port " << port_ << ":\n" << broker_->log() << std::flush;
  }
  broker_.reset();
}

bool MosquittoTest::wait_subscribed(const std::string& client_id, const std::string& topic,
                                    std::chrono::milliseconds wait) {
  return broker_->wait_log_contains(client_id + " 0 " + topic, wait);
}

std::unique_ptr<StartedProgram> MosquittoTest::start_subscribed_monitor(
    const std::string& path, const std::vector<std::string>& args, std::chrono::milliseconds wait) {
  auto watch = std::make_unique<StartedProgram>(path, args);
  EXPECT_TRUE(watch->started()) << path;
  // Each topic has its own wait, so the total can reach `wait` times the number of reports.
  for (const examples::Report& report : examples::REPORTS) {
    EXPECT_TRUE(wait_subscribed(examples::MONITOR_CLIENT_ID, report.topic, wait))
        << report.topic << " not subscribed; the monitor's standard error:\n"
        << watch->err();
  }
  return watch;
}

std::unique_ptr<StartedProgram>
MosquittoTest::start_subscriber(const std::string& topic, int count, const std::string& client_id,
                                const std::vector<std::string>& extra) {
  // The fixed client id is what wait_subscribed looks for in the log.
  std::vector<std::string> args{"-i", client_id};
  args.insert(args.end(), extra.begin(), extra.end());
  auto sub = start_mosquitto_sub(port_, topic, count, args);
  EXPECT_TRUE(wait_subscribed(client_id, topic))
      << "mosquitto_sub did not subscribe to " << topic << ": " << sub->err();
  return sub;
}
