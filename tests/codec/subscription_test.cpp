// SUBSCRIBE and SUBACK.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_support.hpp"
#include "mqtt.hpp"

namespace codec_test {
namespace {

// Checks encode_subscribe and decode_suback byte by byte, without a connection. The encoding tests
// compare the result with the packet's size, then the bytes written, then the buffer beyond them,
// and a refused filter must leave the buffer as it was. The decoding tests load a buffer by hand
// and preset each output, so that a value left alone can be told from one written. Two limits are
// tested apart: the room the caller gives for entries, and the end of the 200-byte buffer.
TEST(EncodeSubscribe, WritesTheMonitorsThreeSubscriptions) {
  struct Case {
    const char* filter;
    Bytes head;
  };
  // The second byte is 2 for the packet identifier, 2 for the filter's length, the filter and 1
  // for the QoS. The LIGHT filter has 22 characters (0x16), which makes 27 (0x1B).
  const Case cases[] = {
      {"546C0E83455C/LIGHT/RES", {0x82, 0x1B, 0x00, 0x01, 0x00, 0x16}},
      {"546C0E83455C/TEMPERATURE/RES", {0x82, 0x21, 0x00, 0x01, 0x00, 0x1C}},
      {"546C0E83455C/IO/RES", {0x82, 0x18, 0x00, 0x01, 0x00, 0x13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const Bytes filter_bytes = text_bytes(c.filter);
    const Bytes expected = join({c.head, filter_bytes, {0x00}});
    // The same filter as a text and as counted bytes must give the same packet. Both refer to this
    // one iteration's topic, and each gets a buffer of its own.
    for (const PacketString& filter : {text_form(c.filter), counted_form(filter_bytes)}) {
      SCOPED_TRACE(filter.text != nullptr ? "text form" : "counted form");
      const auto buffer = fresh_buffer();
      const std::int32_t result = encode_subscribe(*buffer, filter, 0);
      EXPECT_EQ(result, static_cast<std::int32_t>(expected.size()));
      EXPECT_EQ(hex_prefix(*buffer, expected.size()), hex(expected));
      EXPECT_TRUE(untouched_from(*buffer, expected.size()));
    }
  }
}

TEST(EncodeSubscribe, WritesTheLowByteOfTheRequestedQos) {
  struct Case {
    std::int32_t requested;
    std::uint8_t last_byte;
  };
  // The value is cut to a byte, not checked: 257 is 0x101 and leaves 01, and -1 leaves FF.
  const Case cases[] = {{0, 0x00}, {1, 0x01}, {2, 0x02}, {257, 0x01}, {-1, 0xFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE("requested " + std::to_string(c.requested));
    const auto buffer = fresh_buffer();
    EXPECT_EQ(encode_subscribe(*buffer, text_form("a/b"), c.requested), 10);
    EXPECT_EQ(hex_prefix(*buffer, 10),
              hex({0x82, 0x08, 0x00, 0x01, 0x00, 0x03, 'a', '/', 'b', c.last_byte}));
  }
}

TEST(EncodeSubscribe, RefusesAFilterTooLongForTheBuffer) {
  struct Case {
    std::size_t filter_length;
    std::int32_t result;
  };
  // A filter of 192 gives a remaining length of 2 + 2 + 192 + 1 = 197 and a packet of exactly 200
  // bytes; 193 would need 201. 60000 still fits the filter's two length bytes, so there it is the
  // buffer that sets the limit.
  const Case cases[] = {{192, 200}, {193, RC_BUFFER_TOO_SHORT}, {60000, RC_BUFFER_TOO_SHORT}};
  for (const Case& c : cases) {
    SCOPED_TRACE("filter of " + std::to_string(c.filter_length));
    const std::string filter(c.filter_length, 'f');
    const Bytes before = counting(PACKET_BUFFER_SIZE, 0x40);
    const auto buffer = buffer_holding(before);
    EXPECT_EQ(encode_subscribe(*buffer, text_form(filter.c_str()), 0), c.result);
    if (c.result == RC_BUFFER_TOO_SHORT) {
      EXPECT_TRUE(untouched_from(*buffer, 0, before));
    } else {
      EXPECT_EQ(hex_prefix(*buffer, 7), "82 C5 01 00 01 00 C0");
      // The filter starts at index 7 and its 192 characters end here, leaving the last byte for
      // the QoS.
      EXPECT_EQ((*buffer)[198], 'f');
      EXPECT_EQ((*buffer)[199], 0x00);
    }
  }
}

// The decoded outputs start as these; a row that decodes nothing must leave
// every one of them so.
constexpr std::uint16_t ID_BEFORE = 0xBEEF;
// Negative, so it cannot be mistaken for a count of decoded entries.
constexpr std::int32_t COUNT_BEFORE = -5;
constexpr std::int32_t ENTRY_BEFORE = 77;

TEST(DecodeSuback, ReadsPacketIdAndOneGrantedEntry) {
  struct Case {
    const char* what;
    Bytes packet;
    std::int32_t result;
    std::uint16_t packet_id;
    std::int32_t count;
    std::int32_t entry;
  };
  // An entry is read as a signed byte, so 0x80 becomes -128. With two entries and room for one,
  // the call fails but has already set the identifier, a count of 1 and the first entry; a result
  // of 0 leaves all outputs alone.
  const Case cases[] = {
      {"granted 0", {0x90, 0x03, 0x00, 0x01, 0x00}, 1, 1, 1, 0},
      {"granted 2", {0x90, 0x03, 0x00, 0x01, 0x02}, 1, 1, 1, 2},
      {"refused", {0x90, 0x03, 0x00, 0x01, 0x80}, 1, 1, 1, -128},
      {"entry FF reads as -1", {0x90, 0x03, 0x00, 0x01, 0xFF}, 1, 1, 1, -1},
      {"no entry", {0x90, 0x02, 0x00, 0x01}, 1, 1, 0, ENTRY_BEFORE},
      {"identifier high byte first", {0x90, 0x03, 0x12, 0x34, 0x01}, 1, 0x1234, 1, 1},
      {"low four bits not examined", {0x92, 0x03, 0x00, 0x07, 0x01}, 1, 7, 1, 1},
      {"more entries than room", {0x90, 0x04, 0x00, 0x01, 0x00, 0x01}, RC_FAILURE, 1, 1, 0},
      {"remaining length 1", {0x90, 0x01, 0x00}, 0, ID_BEFORE, COUNT_BEFORE, ENTRY_BEFORE},
      {"remaining length 0", {0x90, 0x00}, 0, ID_BEFORE, COUNT_BEFORE, ENTRY_BEFORE},
      {"CONNACK", {0x20, 0x03, 0x00, 0x01, 0x00}, 0, ID_BEFORE, COUNT_BEFORE, ENTRY_BEFORE},
      {"entries past the buffer",
       {0x90, 0xC6, 0x01, 0x00, 0x01},
       0,
       ID_BEFORE,
       COUNT_BEFORE,
       ENTRY_BEFORE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto buffer = buffer_holding(c.packet);
    // One entry of room, guarded on both sides.
    std::array<std::int32_t, 3> entries{-99, ENTRY_BEFORE, -99};
    std::uint16_t packet_id = ID_BEFORE;
    std::int32_t count = COUNT_BEFORE;
    // The span covers only the middle element, so a write on either side of the room changes a
    // -99.
    EXPECT_EQ(decode_suback(*buffer, packet_id, count, std::span(entries).subspan(1, 1)), c.result);
    EXPECT_EQ(packet_id, c.packet_id);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(entries[1], c.entry);
    EXPECT_EQ(entries[0], -99);
    EXPECT_EQ(entries[2], -99);
  }
}

// With room for every entry, the decoder reads up to the packet's end and
// never past the buffer's, however far the remaining length reaches.
TEST(DecodeSuback, ReadsEntriesUpToTheBuffersEndOnly) {
  struct Case {
    const char* what;
    Bytes length_field;
    std::int32_t result;
    std::int32_t count;
  };
  // The identifier takes 2 of the remaining length, so 197 means 195 entries, and 3 + 197 ends at
  // 200. The longer form of 197 has one more length byte and would end at 201.
  const Case cases[] = {
      {"195 entries end at the buffer's end", {0xC5, 0x01}, 1, 195},
      {"196 entries would run one past it", {0xC6, 0x01}, 0, COUNT_BEFORE},
      {"remaining length 250", {0xFA, 0x01}, 0, COUNT_BEFORE},
      {"longer form of 197 runs past", {0xC5, 0x81, 0x00}, 0, COUNT_BEFORE},
      {"largest remaining length", {0xFF, 0xFF, 0xFF, 0x7F}, 0, COUNT_BEFORE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer is full of entries 0x01 after the packet identifier.
    Bytes packet = join({{0x90}, c.length_field, {0x00, 0x09}});
    packet.resize(PACKET_BUFFER_SIZE, 0x01);
    const auto buffer = buffer_holding(packet);
    // Remaining length 250 announces 248 entries, which 400 places could hold, so that row is
    // refused for the buffer's end and not for lack of room.
    std::vector<std::int32_t> entries(400, ENTRY_BEFORE);
    std::uint16_t packet_id = ID_BEFORE;
    std::int32_t count = COUNT_BEFORE;
    EXPECT_EQ(decode_suback(*buffer, packet_id, count, entries), c.result);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(packet_id, c.result == 1 ? 9 : ID_BEFORE);
    const std::size_t stored = c.result == 1 ? static_cast<std::size_t>(c.count) : 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Stops at the first wrong entry instead of reporting up to 400 of them. Places past the
      // decoded count must still hold their starting value.
      ASSERT_EQ(entries[i], i < stored ? 1 : ENTRY_BEFORE) << "entry " << i;
    }
  }
}

} // namespace
} // namespace codec_test
