// Checks of the support pieces that every program test leans on: the fake
// broker's packet splitting and the child-process runner's statuses.
#include <gtest/gtest.h>

#include <csignal>

#include "fake_broker.hpp"
#include "mosquitto.hpp"
#include "mqtt_bytes.hpp"
#include "named_rows.hpp"
#include "overlap.hpp"
#include "run_program.hpp"
#include "test_port.hpp"

using namespace std::chrono_literals;

namespace {

using named_rows::PrintTo;

struct SplitCase {
  const char* name;
  std::vector<Bytes> chunks;  // as they arrive
  std::vector<Bytes> packets; // expected whole packets
  std::size_t pending;        // bytes left over
  bool broken;
};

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
  // Stops the test on a wrong count, since the loop below indexes both lists by the same number.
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
  // Three header bytes and 200 of body make 203. The length 200 is 72 + 1 * 128, and 72 with the
  // continuation bit set is C8.
  packet.resize(203, 0x55);
  return packet;
}

// The pending counts include header bytes. In split_across_chunks the lone C0 stays behind, so 1;
// in unfinished_body the header promises 5 bytes and 2 came, so all 4 stay. MQTT allows four
// length bytes, and in five_length_bytes the fourth still has its continuation bit set, so the
// stream is broken and its 6 bytes remain.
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
    named_rows::row_name);

TEST(PacketSplitting, PacketTimeIsItsLastByte) {
  PacketSplitter splitter;
  std::vector<ReceivedPacket> out;
  const auto start = Clock::now();
  // The times are passed in, so the 50 ms gap needs no sleep and the comparisons can be exact.
  splitter.feed(Bytes{0xC0}, start, out);
  splitter.feed(Bytes{0x00}, start + 50ms, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first_byte_time, start);
  EXPECT_EQ(out[0].time, start + 50ms);
}

// The packet builders against packets written out byte by byte, so that a
// slip in a builder cannot pass for a fault in the programs or hide one.
TEST(PacketBuilders, WriteTheExamplePackets) {
  struct Case {
    const char* name;
    Bytes built;
    Bytes expected;
  };
  // The length byte counts everything after it. For monitor_connect 0x12 is 18: ten bytes of fixed
  // fields, two for the length of the identifier and six for its text. For worked_publish 0x10 is
  // 16: two, then eight of topic and six of payload. publish_qos_1 has two more bytes for its
  // packet identifier, here 7.
  const Case cases[] = {
      {"monitor_connect", mqtt_bytes::connect("123456"), {0x10, 0x12, 0x00, 0x04, 'M',  'Q',  'T',
                                                          'T',  0x04, 0x02, 0x00, 0x14, 0x00, 0x06,
                                                          '1',  '2',  '3',  '4',  '5',  '6'}},
      {"publisher_connect",
       mqtt_bytes::connect("pubme", 20),
       {0x10, 0x11, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x14, 0x00, 0x05, 'p', 'u',
        'b', 'm', 'e'}},
      {"subscribe",
       mqtt_bytes::subscribe(1, "a/b", 1),
       {0x82, 0x08, 0x00, 0x01, 0x00, 0x03, 'a', '/', 'b', 0x01}},
      {"pingreq", mqtt_bytes::pingreq(), {0xC0, 0x00}},
      {"worked_publish",
       mqtt_bytes::publish("demo/cmd", {0x01, 0x02, 0xA0, 0xFF, 0x10, 0x07}),
       {0x30, 0x10, 0x00, 0x08, 'd', 'e', 'm', 'o', '/', 'c', 'm', 'd', 0x01, 0x02, 0xA0, 0xFF,
        0x10, 0x07}},
      {"publish_qos_1",
       mqtt_bytes::publish("t", {0x2A}, 1),
       {0x32, 0x06, 0x00, 0x01, 't', 0x00, 0x07, 0x2A}},
      {"two_length_bytes", mqtt_bytes::packet(0x20, Bytes(200, 0x00)),
       [] {
         Bytes long_connack{0x20, 0xC8, 0x01};
         long_connack.resize(203, 0x00);
         return long_connack;
       }()},
      {"connack", mqtt_bytes::connack(5, 1), {0x20, 0x02, 0x01, 0x05}},
      {"suback", mqtt_bytes::suback({0x00, 0x80}), {0x90, 0x04, 0x00, 0x01, 0x00, 0x80}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.built, c.expected) << c.name;
  }
}

TEST(RunProgram, KeepsStreamsApartAndGivesTheExitStatus) {
  // The error text is written between two pieces of output, so a mix-up of the pipes would show in
  // either string.
  const auto result =
      run_program("/bin/sh", {"-c", "printf out; printf err >&2; printf more; exit 3"}, 10s);
  EXPECT_TRUE(result.exited());
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "outmore");
  EXPECT_EQ(result.err, "err");
  EXPECT_FALSE(result.timed_out);
}

TEST(RunProgram, ReportsDeathBySignal) {
  // The shell sends the signal to itself, so the runner has to learn of it from the wait status.
  const auto result = run_program("/bin/sh", {"-c", "kill -TERM $$"}, 10s);
  EXPECT_FALSE(result.exited());
  EXPECT_EQ(result.signal, SIGTERM);
}

TEST(RunProgram, KillsAProgramPastItsTimeout) {
  const auto start = Clock::now();
  const auto result = run_program("/bin/sleep", {"30"}, 200ms);
  EXPECT_TRUE(result.timed_out);
  // SIGKILL shows that the timeout path ended it; a plain stop() would have tried SIGTERM first.
  EXPECT_EQ(result.signal, SIGKILL);
  // Far below the 30 s sleep, yet loose enough for a slow machine.
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(RunProgram, AMissingProgramDoesNotStart) {
  // The failed spawn leaves no pid, and run_program returns its default result without waiting.
  EXPECT_FALSE(run_program("/nonexistent/program", {}, 1s).started);
}

TEST(StartedProgram, StampsLinesAsTheyArriveAndStops) {
  // The last sleep keeps the program alive, so that stop() has something to end.
  StartedProgram program("/bin/sh", {"-c", "echo first; sleep 0.3; echo second; sleep 30"});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_out_lines(2, 10s));
  const auto lines = program.out_lines();
  EXPECT_EQ(lines[0].text, "first");
  EXPECT_EQ(lines[1].text, "second");
  // The times are those of reading, not of writing. A late read of the first line shortens the
  // gap, so the bound is below the 300 ms slept.
  EXPECT_GE(lines[1].time - lines[0].time, 200ms);
  // A sleep that the shell runs as its own child can outlive it and hold the pipes open; the
  // reader must finish all the same.
  program.stop();
  EXPECT_EQ(program.result().signal, SIGTERM);
}

// A round trip through a private mosquitto: its configuration, start-up
// probe and both client helpers, on a claimed port.
TEST(Mosquitto, CarriesABinaryPayloadFromPubToSub) {
  if (!Mosquitto::available()) {
    GTEST_SKIP() << Mosquitto::missing_reason();
  }
  const std::uint16_t port = own_test_port();
  ASSERT_NE(port, 0) << "no free port in " << test_port_pool();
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

// Overlapping runs are judged once the subscriber has every command of the
// runs that exited 0. Here run 0 exits 0 and the others 1, and the
// subscriber prints the others' commands at once (as a broker may deliver a
// superseded run's command) and run 0's a second later: a wait that
// counted lines would stop before run 0's came and call it lost.
TEST(Overlap, WaitsForTheCommandsOfTheRunsThatExitedZero) {
  const std::string poke = "[ \"$4\" = 00 ]"; // the run's number, as its third payload byte
  StartedProgram subscriber("/bin/sh", {"-c", "echo " + overlap_payload_line(0, 1) + "; echo " +
                                                  overlap_payload_line(0, 2) + "; sleep 1; echo " +
                                                  overlap_payload_line(0, 0) + "; sleep 30"});
  ASSERT_TRUE(subscriber.started());
  ASSERT_TRUE(subscriber.wait_out_lines(2, 10s));
  const OverlapFigures figures =
      run_overlapping("/bin/sh", "topic", 1, 3, subscriber, {"-c", poke, "poke"});
  subscriber.stop();
  EXPECT_EQ(figures.exited_zero, 1) << describe(figures);
  EXPECT_EQ(figures.exited_one, 2) << describe(figures);
  EXPECT_EQ(figures.received, 3) << describe(figures);
  EXPECT_EQ(figures.lost_but_zero, 0) << describe(figures);
}

} // namespace
