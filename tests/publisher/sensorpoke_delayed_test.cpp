// Overlapping sensorpoke runs against mosquitto on "another host": the
// runs on one side of a path that holds every packet 1 ms each way (as a
// LAN does), mosquitto and its subscriber on the other. A run whose
// command the broker dropped (for the newer "pubme" that connected
// meanwhile) must not exit 0, and on such a path the broker's end often
// crosses the run's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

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

TEST_F(SensorpokeDelayed, OverlappingRunsNeverExitZeroForALostCommand) {
  constexpr int ROUNDS = 20;
  constexpr int PER_ROUND = 30;
  auto sub =
      start_subscriber(REQUEST_TOPIC, ROUNDS * PER_ROUND, "sensorpoke-delayed", {"-F", "%x"});
  ASSERT_FALSE(HasFailure());
  const std::string poke = path_->client_side_script(
      testing::TempDir() + "/sensorpoke-across-the-delay-" + std::to_string(getpid()),
      launch_words(POKE_PATH));
  const OverlapFigures figures = run_overlapping(poke, REQUEST_TOPIC, ROUNDS, PER_ROUND, *sub);
  std::printf("mosquitto 1 ms away each way, %d rounds of %d runs together: %s\n", ROUNDS,
              PER_ROUND, describe(figures).c_str());
  EXPECT_LE(figures.lost_but_zero, BROKER_DISCARDS_ALLOWED) << describe(figures);
  EXPECT_EQ(figures.other_endings, 0) << figures.first_other;
  EXPECT_GT(figures.exited_zero, 0) << describe(figures);
}

} // namespace
