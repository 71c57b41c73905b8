// Reading one packet through a scripted getter: what is asked for, what
// lands in the buffer and what stays on the connection.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "codec_support.hpp"
#include "mqtt.hpp"
#include "scripted_getter.hpp"

namespace codec_test {
namespace {

// Runs read_packet over a connection scripted as chunks of bytes. The first test checks the
// returned type and also the size of each request made to the getter, the bytes stored and the
// bytes left unread, since a right type alone would not show that the next read starts in the
// right place. The second test makes several reads over one script, so the position on the
// connection carries from packet to packet.
class ReadPacket : public ScriptedGetterTest {};

TEST_F(ReadPacket, ReadsHeaderLengthAndBodyAsScripted) {
  const Bytes body197 = counting(197, 1);
  const Bytes body198 = counting(198, 1);
  struct Case {
    const char* what;
    std::vector<Bytes> chunks;
    std::int32_t result;
    std::vector<std::int32_t> asked;
    Bytes stored;       // the buffer's first bytes; the rest keeps its fill
    std::size_t unread; // bytes left on the connection
  };
  const Case cases[] = {
      {"PINGRESP, no body asked for", {{0xD0, 0x00}}, PINGRESP, {1, 1}, {0xD0, 0x00}, 0},
      {"remaining length 197 fills the buffer",
       {join({{0x30, 0xC5, 0x01}, body197})},
       PUBLISH,
       {1, 1, 1, 197},
       join({{0x30, 0xC5, 0x01}, body197}),
       0},
      {"remaining length 198 leaves its body unread",
       {join({{0x30, 0xC6, 0x01}, body198})},
       RC_FAILURE,
       {1, 1, 1},
       {0x30, 0xC6, 0x01},
       198},
      {"no first byte", {}, RC_FAILURE, {1}, {}, 0},
      {"header, then no length byte", {{0x30}, {}, {0x01, 0x02}}, PUBLISH, {1, 1}, {0x30, 0x00}, 2},
      {"short body",
       {{0x30, 0x0A, 0x01, 0x02, 0x03, 0x04}, {0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}},
       RC_FAILURE,
       {1, 1, 10},
       {0x30, 0x0A, 0x01, 0x02, 0x03, 0x04},
       6},
      {"80 00 stored as 00", {{0x30, 0x80, 0x00}}, PUBLISH, {1, 1, 1}, {0x30, 0x00}, 0},
      {"longer length form, body placed after its shortest form",
       {{0x20, 0x82, 0x80, 0x00, 0x01, 0x05}},
       CONNACK,
       {1, 1, 1, 1, 2},
       {0x20, 0x02, 0x01, 0x05},
       0},
      {"length cut short by a missing byte",
       {{0x30, 0x85}, {}},
       RC_FAILURE,
       {1, 1, 1, 5},
       {0x30, 0x05},
       0},
      {"two length bytes, one a call, body refused",
       {{0xD0, 0xFF, 0x7F, 0x42}},
       RC_FAILURE,
       {1, 1, 1},
       {0xD0, 0xFF, 0x7F},
       1},
      {"nothing for the second length byte",
       {{0x30, 0xC5}, {}, {0x01}},
       RC_FAILURE,
       {1, 1, 1, 69},
       {0x30, 0x45, 0x01},
       0},
      {"nothing for the fourth length byte",
       {{0x30, 0xFF, 0xFF, 0xFF}},
       RC_FAILURE,
       {1, 1, 1, 1, 1},
       {0x30, 0xFF, 0xFF, 0x7F},
       0},
      {"four continuation bytes, no fifth asked for",
       {{0x30, 0x80, 0x80, 0x80, 0x80, 0x01}},
       PUBLISH,
       {1, 1, 1, 1, 1},
       {0x30, 0x00},
       1},
      {"largest remaining length, body never asked for",
       {{0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}},
       RC_FAILURE,
       {1, 1, 1, 1, 1},
       {0x30, 0xFF, 0xFF, 0xFF, 0x7F},
       1},
      {"type from the high four bits",
       {{0x92, 0x03, 0x00, 0x07, 0x01}},
       SUBACK,
       {1, 1, 3},
       {0x92, 0x03, 0x00, 0x07, 0x01},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_getter(c.chunks);
    const auto buffer = fresh_buffer();
    EXPECT_EQ(read_packet(*buffer, scripted_source), c.result);
    EXPECT_EQ(getter_asked(), c.asked);
    EXPECT_EQ(hex_prefix(*buffer, c.stored.size()), hex(c.stored));
    EXPECT_TRUE(untouched_from(*buffer, c.stored.size()));
    EXPECT_EQ(getter_unread(), c.unread);
  }
}

// Each read takes exactly one packet, so the next starts where it ended.
TEST_F(ReadPacket, ReadsPacketsBackToBack) {
  script_getter({{0xD0, 0x00, 0x20, 0x02, 0x00, 0x00, 0x90, 0x03, 0x00, 0x01, 0x80}});
  const auto buffer = fresh_buffer();
  EXPECT_EQ(read_packet(*buffer, scripted_source), PINGRESP);
  EXPECT_EQ(read_packet(*buffer, scripted_source), CONNACK);
  EXPECT_EQ(hex_prefix(*buffer, 4), "20 02 00 00");
  EXPECT_EQ(read_packet(*buffer, scripted_source), SUBACK);
  EXPECT_EQ(hex_prefix(*buffer, 5), "90 03 00 01 80");
  EXPECT_EQ(getter_unread(), 0U);
  EXPECT_EQ(read_packet(*buffer, scripted_source), RC_FAILURE);
}

} // namespace
} // namespace codec_test
