// Checks of the support pieces that every program test leans on: the fake
// broker's packet splitting and the child-process runner's statuses.
#include <gtest/gtest.h>

#include <csignal>

#include "fake_broker.hpp"
#include "mosquitto.hpp"
#include "run_program.hpp"

using namespace std::chrono_literals;

namespace {

struct SplitCase {
  const char* name;
  std::vector<Bytes> chunks;  // as they arrive
  std::vector<Bytes> packets; // expected whole packets
  std::size_t pending;        // bytes left over
  bool broken;
};

// Rows show as their names in test lists and failure messages.
void PrintTo(const SplitCase& row, std::ostream* out) {
  *out << row.name;
}

class PacketSplitting : public testing::TestWithParam<SplitCase> {};

TEST_P(PacketSplitting, FramesTheStream) {
  const SplitCase& c = GetParam();
  PacketSplitter splitter;
  std::vector<ReceivedPacket> out;
  auto time = Clock::now();
  for (const auto& chunk : c.chunks) {
    splitter.feed(chunk, time, out);
    time += 1ms;
  }
  ASSERT_EQ(out.size(), c.packets.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].bytes, c.packets[i]) << "packet " << i;
  }
  EXPECT_EQ(splitter.pending(), c.pending);
  EXPECT_EQ(splitter.broken(), c.broken);
}

Bytes long_packet() {
  // Remaining length 200: two length bytes, C8 01.
  Bytes packet{0x30, 0xC8, 0x01};
  packet.resize(203, 0x55);
  return packet;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, PacketSplitting,
    testing::Values(SplitCase{"two_in_one_chunk",
                              {{0xC0, 0x00, 0x90, 0x03, 0x00, 0x01, 0x00}},
                              {{0xC0, 0x00}, {0x90, 0x03, 0x00, 0x01, 0x00}},
                              0,
                              false},
                    SplitCase{"split_across_chunks",
                              {{0x90}, {0x03, 0x00}, {0x01, 0x00, 0xC0}},
                              {{0x90, 0x03, 0x00, 0x01, 0x00}},
                              1,
                              false},
                    SplitCase{"two_length_bytes", {long_packet()}, {long_packet()}, 0, false},
                    SplitCase{"unfinished_body", {{0x30, 0x05, 0x00, 0x01}}, {}, 4, false},
                    SplitCase{
                        "five_length_bytes", {{0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}, {}, 6, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketSplitting, PacketTimeIsItsLastByte) {
  PacketSplitter splitter;
  std::vector<ReceivedPacket> out;
  const auto start = Clock::now();
  splitter.feed(Bytes{0xC0}, start, out);
  splitter.feed(Bytes{0x00}, start + 50ms, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first_byte_time, start);
  EXPECT_EQ(out[0].time, start + 50ms);
}

TEST(RunProgram, KeepsStreamsApartAndGivesTheExitStatus) {
  const auto result =
      run_program("/bin/sh", {"-c", "printf out; printf err >&2; printf more; exit 3"}, 10s);
  EXPECT_TRUE(result.exited());
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "outmore");
  EXPECT_EQ(result.err, "err");
  EXPECT_FALSE(result.timed_out);
}

TEST(RunProgram, ReportsDeathBySignal) {
  const auto result = run_program("/bin/sh", {"-c", "kill -TERM $$"}, 10s);
  EXPECT_FALSE(result.exited());
  EXPECT_EQ(result.signal, SIGTERM);
}

TEST(RunProgram, KillsAProgramPastItsTimeout) {
  const auto start = Clock::now();
  const auto result = run_program("/bin/sleep", {"30"}, 200ms);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(RunProgram, AMissingProgramDoesNotStart) {
  EXPECT_FALSE(run_program("/nonexistent/program", {}, 1s).started);
}

TEST(StartedProgram, StampsLinesAsTheyArriveAndStops) {
  StartedProgram program("/bin/sh", {"-c", "echo first; sleep 0.3; echo second; sleep 30"});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_out_lines(2, 10s));
  const auto lines = program.out_lines();
  EXPECT_EQ(lines[0].text, "first");
  EXPECT_EQ(lines[1].text, "second");
  EXPECT_GE(lines[1].time - lines[0].time, 200ms);
  program.stop();
  EXPECT_EQ(program.result().signal, SIGTERM);
}

// A round trip through a private mosquitto: its configuration, start-up
// probe and both client helpers. A free port is borrowed from the system.
TEST(Mosquitto, CarriesABinaryPayloadFromPubToSub) {
  if (!Mosquitto::available()) {
    GTEST_SKIP() << Mosquitto::missing_reason();
  }
  std::uint16_t port = 0;
  {
    LoopbackListener probe(0);
    port = probe.port();
  }
  Mosquitto broker(port);
  ASSERT_TRUE(broker.start()) << broker.log();
  auto sub = start_mosquitto_sub(port, "support/test", 1, {"-F", "%x"});
  ASSERT_TRUE(broker.wait_log_contains(" 0 support/test", 10s)) << broker.log();
  const auto pub = mosquitto_pub(port, "support/test", {0x00, 0x0A, 0xFF, 0x0A});
  EXPECT_EQ(pub.exit_code, 0) << pub.err;
  ASSERT_TRUE(sub->wait_exit(10s)) << sub->err();
  EXPECT_EQ(sub->result().out, "000aff0a\n");
  broker.stop();
  EXPECT_FALSE(broker.running());
  EXPECT_FALSE(port_accepts(port));
}

} // namespace
