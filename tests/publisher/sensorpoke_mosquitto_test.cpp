// The real sensorpoke against Debian's mosquitto on this group's port, with
// mosquitto_sub as the receiver.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "overlap.hpp"
#include "sensorpoke_support.hpp"

using namespace std::chrono_literals;

namespace {

const std::string REQUEST_TOPIC = "546C0E83455C/LIGHT/REQ";

class SensorpokeMosquitto : public GroupMosquittoTest {
protected:
  // A mosquitto_sub for `count` messages, subscribed before it returns.
  std::unique_ptr<StartedProgram> subscriber(int count, const std::vector<std::string>& extra) {
    return start_subscriber(REQUEST_TOPIC, count, "sensorpoke-listener", extra);
  }
};

TEST_F(SensorpokeMosquitto, CommandArrivesWithExactlyItsSixBytes) {
  auto sub = subscriber(1, {});
  const ProgramResult poke = run_sensorpoke({REQUEST_TOPIC, "1", "2", "3", "4", "5", "6"});
  ASSERT_TRUE(poke.exited());
  EXPECT_EQ(poke.exit_code, 0) << poke.err;
  EXPECT_EQ(poke.out, REQUEST_TOPIC + "1\n2\n3\n4\n5\n6\n");
  EXPECT_EQ(poke.err, "");
  ASSERT_TRUE(sub->wait_exit(10s)) << "no message arrived";
  const ProgramResult received = sub->result();
  EXPECT_EQ(received.exit_code, 0) << received.err;
  // The payload as it came, then mosquitto_sub's line end.
  EXPECT_EQ(received.out, std::string("\x01\x02\x03\x04\x05\x06\n"));
}

// Runs one after another never overlap, so every one must exit 0 and
// arrive, each with a payload of its own.
TEST_F(SensorpokeMosquitto, ThousandRunsInARowAllArrive) {
  if (programs_emulated()) {
    GTEST_SKIP() << "natively only: SensorpokeMosquitto.CommandArrivesWithExactlyItsSixBytes shows "
                    "it under emulation";
  }
  constexpr int RUNS = 1000;
  auto sub = subscriber(RUNS, {"-F", "%x"});
  std::string expected;
  const auto start = Clock::now();
  for (int run = 0; run < RUNS; ++run) {
    std::array<char, 8> high{};
    std::array<char, 8> low{};
    std::snprintf(high.data(), high.size(), "%02x", run / 256);
    std::snprintf(low.data(), low.size(), "%02x", run % 256);
    const ProgramResult poke =
        run_sensorpoke({REQUEST_TOPIC, "1", "2", "3", "4", high.data(), low.data()});
    ASSERT_TRUE(poke.exited()) << "run " << run;
    ASSERT_EQ(poke.exit_code, 0) << "run " << run << ": " << poke.err;
    expected += std::string("01020304") + high.data() + low.data() + "\n";
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::printf("%d runs in a row took %lld ms\n", RUNS, static_cast<long long>(took.count()));
  ASSERT_TRUE(sub->wait_exit(20s)) << "received so far:\n" << sub->out();
  EXPECT_EQ(sub->result().out, expected);
}

// Runs started together all connect as "pubme", and the broker keeps only
// the newest session of a name: a run whose connection it drops before it
// took the command must not exit 0.
TEST_F(SensorpokeMosquitto, OverlappingRunsNeverExitZeroForALostCommand) {
  constexpr int ROUNDS = 20;
  constexpr int PER_ROUND = 30;
  auto sub = subscriber(ROUNDS * PER_ROUND, {"-F", "%x"});
  const OverlapFigures figures =
      run_overlapping(POKE_PATH, REQUEST_TOPIC, ROUNDS, PER_ROUND, *sub, at_broker());
  std::printf("mosquitto, %d rounds of %d runs together: %s\n", ROUNDS, PER_ROUND,
              describe(figures).c_str());
  EXPECT_EQ(figures.lost_but_zero, 0) << describe(figures);
  EXPECT_EQ(figures.other_endings, 0) << figures.first_other;
  // Every run either exited 0 or 1, and a command that arrived from a run
  // that exited 0 is what a caller counts on.
  EXPECT_GT(figures.exited_zero, 0) << describe(figures);
}

// With a standard stream closed, or output on a full device, the command
// still reaches a subscriber and the run exits 0.
TEST_F(SensorpokeMosquitto, CommandsArriveWhateverTheStandardStreams) {
  struct Streams {
    const char* name;
    ChildStreams streams;
  };
  std::vector<Streams> cases(5);
  cases[0] = {"input closed", {}};
  cases[0].streams.close_in = true;
  cases[1] = {"output closed", {}};
  cases[1].streams.close_out = true;
  cases[2] = {"error closed", {}};
  cases[2].streams.close_err = true;
  cases[3] = {"all closed", {}};
  cases[3].streams.close_in = cases[3].streams.close_out = cases[3].streams.close_err = true;
  cases[4] = {"output on a full device", {}};
  cases[4].streams.out_file = "/dev/full";
  auto sub = subscriber(static_cast<int>(cases.size()), {"-F", "%x"});
  std::string expected;
  int run = 0;
  for (const Streams& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string last = std::to_string(++run);
    const ProgramResult poke = run_program(
        POKE_PATH, at_broker({REQUEST_TOPIC, "1", "2", "3", "4", "5", last}), 20s, c.streams);
    ASSERT_TRUE(poke.exited());
    EXPECT_EQ(poke.exit_code, 0) << poke.err;
    expected += "01020304050" + last + "\n";
  }
  ASSERT_TRUE(sub->wait_exit(10s)) << "received so far:\n" << sub->out();
  EXPECT_EQ(sub->result().out, expected);
}

} // namespace
