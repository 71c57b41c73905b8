// A test against a private mosquitto (see mosquitto.hpp): started before
// each case on the given port, skipped where mosquitto is not installed,
// stopped after it; when a case fails, the broker's log is printed after
// it, so that what mosquitto saw stands beside what the test expected.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mosquitto.hpp"
#include "run_program.hpp"

class MosquittoTest : public testing::Test {
protected:
  // `parent` holds the broker's folder (the system's temporary folder when
  // empty).
  explicit MosquittoTest(std::uint16_t port, std::filesystem::path parent = {});

  void SetUp() override;
  void TearDown() override;

  // Called between the broker's configuration and its start: a case's
  // own listener or logins (expects a failure when it cannot make them).
  virtual void configure(Mosquitto& broker) { (void)broker; }

  Mosquitto& broker() { return *broker_; }
  std::uint16_t port() const { return port_; }

  // True once mosquitto has logged client_id's subscription to topic; it
  // logs each as "<client> <qos> <topic>".
  bool wait_subscribed(const std::string& client_id, const std::string& topic,
                       std::chrono::milliseconds wait = std::chrono::seconds(10));

  // The monitor started as `path args...`, once every example report's
  // topic is subscribed within `wait` (expects a failure otherwise).
  std::unique_ptr<StartedProgram>
  start_subscribed_monitor(const std::string& path, const std::vector<std::string>& args = {},
                           std::chrono::milliseconds wait = std::chrono::seconds(10));

  // mosquitto_sub for `count` messages on `topic` as client `client_id`,
  // subscribed by the time it is returned (expects a failure otherwise).
  std::unique_ptr<StartedProgram> start_subscriber(const std::string& topic, int count,
                                                   const std::string& client_id,
                                                   const std::vector<std::string>& extra = {});

private:
  std::uint16_t port_;
  std::filesystem::path parent_;
  std::unique_ptr<Mosquitto> broker_;
};
