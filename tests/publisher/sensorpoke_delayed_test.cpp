// Overlapping sensorpoke runs against mosquitto on "another host": the
// runs on one side of a path that holds every packet 1 ms each way (as a
// LAN does), mosquitto and its subscriber on the other. A run whose
// command the broker dropped (for the newer "pubme" that connected
// meanwhile) must not exit 0, and on such a path the broker's end often
// crosses the run's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include "delayed_link.hpp"
#include "overlap.hpp"
#include "sensorpoke_support.hpp"

using namespace std::chrono_literals;

namespace {

const std::string REQUEST_TOPIC = "546C0E83455C/LIGHT/REQ";

class SensorpokeDelayed : public GroupMosquittoTest {
protected:
  void SetUp() override {
    if (const std::string missing = DelayedLink::missing_reason(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    path_ = std::make_unique<DelayedLink>("pubov", 1ms);
    ASSERT_EQ(path_->failure(), "");
    // mosquitto, its subscriber and the checks of its port on the broker's
    // side; the runs on the other.
    ASSERT_TRUE(path_->enter_broker_side());
    GroupMosquittoTest::SetUp();
  }

  void TearDown() override {
    GroupMosquittoTest::TearDown();
    if (path_) {
      path_->go_home();
    }
  }

  std::unique_ptr<DelayedLink> path_;
};

// The words that start sensorpoke, then the options that point it at the
// test's broker.
std::vector<std::string> with_broker(std::vector<std::string> words) {
  const std::vector<std::string> options = at_broker();
  words.insert(words.end(), options.begin(), options.end());
  return words;
}

TEST_F(SensorpokeDelayed, OverlappingRunsNeverExitZeroForALostCommand) {
  constexpr OverlapRounds ROUNDS{.rounds = 20, .per_round = 30};
  auto sub = start_subscriber(REQUEST_TOPIC, ROUNDS.runs(), "sensorpoke-delayed",
                              OVERLAP_SUBSCRIBER_FORMAT);
  ASSERT_FALSE(HasFailure());
  const std::string poke = path_->client_side_script(
      testing::TempDir() + "/sensorpoke-across-the-delay-" + std::to_string(getpid()),
      with_broker(launch_words(POKE_PATH)));
  expect_delayed_rounds_sound("mosquitto 1 ms away each way", poke, REQUEST_TOPIC, ROUNDS, *sub);
}

// The same on an uplink of 64 kbit/s whose queue the overlapping runs
// fill: each run's round trips grow after its CONNECT.
TEST_F(SensorpokeDelayed, OverlappingRunsOnAQueuedUplinkNeverExitZeroForALostCommand) {
  constexpr OverlapRounds ROUNDS{.rounds = 8, .per_round = 15};
  ASSERT_TRUE(path_->limit_uplink(64));
  auto sub = start_subscriber(REQUEST_TOPIC, ROUNDS.runs(), "sensorpoke-queued",
                              OVERLAP_SUBSCRIBER_FORMAT);
  ASSERT_FALSE(HasFailure());
  const std::string poke = path_->client_side_script(
      testing::TempDir() + "/sensorpoke-across-the-queue-" + std::to_string(getpid()),
      with_broker(launch_words(POKE_PATH)));
  expect_delayed_rounds_sound("mosquitto 1 ms away each way, a 64 kbit/s uplink", poke,
                              REQUEST_TOPIC, ROUNDS, *sub);
}

} // namespace
