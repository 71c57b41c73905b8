// The real sensorpoke against Debian's mosquitto on this group's port, with
// mosquitto_sub as the receiver.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mosquitto.hpp"
#include "sensorpoke_support.hpp"

using namespace std::chrono_literals;

namespace {

const std::string REQUEST_TOPIC = "546C0E83455C/LIGHT/REQ";

class SensorpokeMosquitto : public testing::Test {
protected:
  void SetUp() override {
    if (!Mosquitto::available()) {
      GTEST_SKIP() << Mosquitto::missing_reason();
    }
    ASSERT_FALSE(port_accepts(POKE_PORT)) << "something listens on port " << POKE_PORT;
    broker_ = std::make_unique<Mosquitto>(POKE_PORT);
    ASSERT_TRUE(broker_->start()) << broker_->log();
  }

  // A mosquitto_sub for `count` messages, subscribed before it returns.
  std::unique_ptr<StartedProgram> subscriber(int count, const std::vector<std::string>& extra) {
    auto sub = start_mosquitto_sub(POKE_PORT, REQUEST_TOPIC, count, extra);
    EXPECT_TRUE(broker_->wait_log_contains(" 0 " + REQUEST_TOPIC, 10s)) << broker_->log();
    return sub;
  }

  std::unique_ptr<Mosquitto> broker_;
};

TEST_F(SensorpokeMosquitto, CommandArrivesWithExactlyItsSixBytes) {
  auto sub = subscriber(1, {});
  const ProgramResult poke = run_sensorpoke({REQUEST_TOPIC, "1", "2", "3", "4", "5", "6"});
  ASSERT_TRUE(poke.exited());
  EXPECT_EQ(poke.exit_code, 0) << poke.err;
  EXPECT_EQ(poke.out, REQUEST_TOPIC + "1\n2\n3\n4\n5\n6\n");
  EXPECT_EQ(poke.err, "");
  ASSERT_TRUE(sub->wait_exit(10s)) << "no message arrived; broker log:\n" << broker_->log();
  const ProgramResult received = sub->result();
  EXPECT_EQ(received.exit_code, 0) << received.err;
  // The payload as it came, then mosquitto_sub's line end.
  EXPECT_EQ(received.out, std::string("\x01\x02\x03\x04\x05\x06\n"));
}

TEST_F(SensorpokeMosquitto, HundredRunsInARowAllArrive) {
  constexpr int RUNS = 100;
  auto sub = subscriber(RUNS, {"-F", "%x"});
  std::string expected;
  for (int run = 0; run < RUNS; ++run) {
    std::array<char, 8> last{};
    std::snprintf(last.data(), last.size(), "%02x", run);
    const ProgramResult poke =
        run_sensorpoke({REQUEST_TOPIC, "1", "2", "3", "4", "5", last.data()});
    ASSERT_TRUE(poke.exited()) << "run " << run;
    ASSERT_EQ(poke.exit_code, 0) << "run " << run << ": " << poke.err;
    expected += std::string("0102030405") + last.data() + "\n";
  }
  ASSERT_TRUE(sub->wait_exit(20s)) << "received so far:\n" << sub->out();
  EXPECT_EQ(sub->result().out, expected);
}

} // namespace
