// PUBLISH both ways.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_support.hpp"
#include "mqtt.hpp"

namespace codec_test {
namespace {

// Encodes PUBLISH packets and compares them byte for byte, then decodes hand-built ones and checks
// where topic and payload were found. The decoder copies nothing: its view points into the packet
// buffer, so results are compared as offsets from the buffer's start. Refusals are checked for
// side effects too, as a refused encode must leave the buffer as it was and a refused decode must
// leave the view as it was. The last test joins both directions by decoding what the encoder
// wrote.
constexpr std::array<std::uint8_t, PUBLISH_PAYLOAD_SIZE> payload{1, 2, 3, 4, 5, 6};
// The same six bytes as a list, the form that join and hex take.
const Bytes payload_bytes(payload.begin(), payload.end());

TEST(EncodePublish, WritesTopicAndTheSixPayloadBytes) {
  const Bytes ab = text_bytes("a/b");
  const Bytes empty;
  struct Case {
    const char* what;
    PacketString topic;
    Bytes packet;
  };
  // The remaining length is two bytes of topic length, the topic and the six payload bytes: 2 + 3
  // + 6 = 11, or 0x0B, for a/b. A topic with no pointers at all encodes just like an empty text,
  // with remaining length 8.
  const Case cases[] = {
      {"a/b", text_form("a/b"), join({{0x30, 0x0B, 0x00, 0x03, 0x61, 0x2F, 0x62}, payload_bytes})},
      {"a/b counted", counted_form(ab),
       join({{0x30, 0x0B, 0x00, 0x03, 0x61, 0x2F, 0x62}, payload_bytes})},
      {"empty topic", text_form(""), join({{0x30, 0x08, 0x00, 0x00}, payload_bytes})},
      {"no topic at all", PacketString{nullptr, 0, nullptr},
       join({{0x30, 0x08, 0x00, 0x00}, payload_bytes})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto buffer = fresh_buffer();
    EXPECT_EQ(encode_publish(*buffer, c.topic, payload),
              static_cast<std::int32_t>(c.packet.size()));
    EXPECT_EQ(hex_prefix(*buffer, c.packet.size()), hex(c.packet));
    // The returned size must also be where writing ended; the rest of the buffer still has to hold
    // FILL.
    EXPECT_TRUE(untouched_from(*buffer, c.packet.size()));
  }
}

// The remaining length takes one byte up to 127 (a topic of 119 bytes) and
// two from 128 (120 bytes); a topic of 189 bytes fills the 200-byte buffer
// exactly, one of 190 does not fit.
TEST(EncodePublish, RefusesATopicTooLongForTheBuffer) {
  struct Case {
    std::size_t topic_length;
    std::int32_t result;
    const char* head; // header, length field and topic length
  };
  // For 119 the remaining length is 2 + 119 + 6 = 127, one length byte, and the packet has 1 + 1 +
  // 127 = 129 bytes. For 189 it is 197, two length bytes, and 1 + 2 + 197 = 200. One more makes
  // 201 and is refused. 70000 is also more than the two-byte topic length can express.
  const Case cases[] = {{119, 129, "30 7F 00 77"},
                        {120, 131, "30 80 01 00 78"},
                        {189, 200, "30 C5 01 00 BD"},
                        {190, RC_BUFFER_TOO_SHORT, ""},
                        {70000, RC_BUFFER_TOO_SHORT, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE("topic of " + std::to_string(c.topic_length));
    const std::string topic(c.topic_length, 't');
    // A counting pattern fills the whole buffer, so a refusal that came after the header or length
    // was already written would show as a changed byte.
    const Bytes before = counting(PACKET_BUFFER_SIZE, 0x40);
    const auto buffer = buffer_holding(before);
    EXPECT_EQ(encode_publish(*buffer, text_form(topic.c_str()), payload), c.result);
    if (c.result == RC_BUFFER_TOO_SHORT) {
      EXPECT_TRUE(untouched_from(*buffer, 0, before));
    } else {
      const std::string head = c.head;
      // Each byte in head takes two digits and a space, except that the last has no space. "30 7F
      // 00 77" has 11 characters, and (11 + 1) / 3 = 4 bytes.
      const std::size_t head_size = (head.size() + 1) / 3;
      const auto end = static_cast<std::size_t>(c.result);
      EXPECT_EQ(hex_prefix(*buffer, head_size), head);
      // The topic must fill everything between the head and the last six bytes: 4 to 123 for the
      // topic of 119.
      EXPECT_EQ(std::string(buffer->begin() + static_cast<std::ptrdiff_t>(head_size),
                            buffer->begin() + static_cast<std::ptrdiff_t>(end - 6)),
                topic);
      EXPECT_EQ(hex(buffer->data() + end - 6, 6), hex(payload_bytes));
      EXPECT_TRUE(untouched_from(*buffer, end, before));
    }
  }
}

// Where decode_publish found topic and payload, as offsets into the buffer.
struct Found {
  std::int32_t qos;
  std::ptrdiff_t topic_at;
  std::int32_t topic_length;
  std::ptrdiff_t payload_at;
  std::int32_t payload_length;
};

// A negative qos marks a row the decoder must refuse; the test below branches on that field alone.
constexpr Found NOT_DECODED{-1, -1, -1, -1, -1};

TEST(DecodePublish, FindsTopicAndPayloadInsideThePacket) {
  const Bytes light = text_bytes("546C0E83455C/LIGHT/RES");
  const Bytes report = counting(9, 0x10);
  const Bytes filler = counting(200, 0x20);
  struct Case {
    const char* what;
    Bytes packet;
    Found found;
  };
  // Payload length is what remains after the topic and its length bytes, and after a two-byte
  // identifier when the QoS is above 0. In the QoS 1 row 13 - 2 - 3 - 2 = 6, with the payload at 4
  // + 3 + 2 = 9. A payload offset of 200 is the buffer's end: it may be pointed at but not read,
  // and its length is 0. In the short refused rows FILL bytes follow the packet, so only a check
  // against the remaining length can turn them down.
  const Case cases[] = {
      {"QoS 0", join({{0x30, 0x0B, 0x00, 0x03, 'a', '/', 'b'}, payload_bytes}), {0, 4, 3, 7, 6}},
      {"light report", join({{0x30, 0x21, 0x00, 0x16}, light, report}), {0, 4, 22, 26, 9}},
      {"QoS 1 passes over the identifier",
       join({{0x32, 0x0D, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x05}, payload_bytes}),
       {1, 4, 3, 9, 6}},
      {"QoS 3 counts as above 0",
       join({{0x36, 0x0D, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x05}, payload_bytes}),
       {3, 4, 3, 9, 6}},
      {"DUP and RETAIN not examined",
       join({{0x39, 0x0B, 0x00, 0x03, 'a', '/', 'b'}, payload_bytes}),
       {0, 4, 3, 7, 6}},
      {"QoS 1, identifier and no payload",
       {0x32, 0x07, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x05},
       {1, 4, 3, 9, 0}},
      {"topic ends the packet", {0x30, 0x05, 0x00, 0x03, 'a', '/', 'b'}, {0, 4, 3, 7, 0}},
      {"empty topic, no payload", {0x30, 0x02, 0x00, 0x00}, {0, 4, 0, 4, 0}},
      {"longer length form",
       join({{0x30, 0x85, 0x00, 0x00, 0x01, 'x'}, {0x07, 0x08}}),
       {0, 5, 1, 6, 2}},
      {"topic ends at the buffer's end",
       join({{0x30, 0xC5, 0x01, 0x00, 0xC3}, Bytes(filler.begin(), filler.begin() + 195)}),
       {0, 5, 195, 200, 0}},
      {"identifier ends at the buffer's end",
       join({{0x32, 0xC5, 0x01, 0x00, 0xC1}, Bytes(filler.begin(), filler.begin() + 195)}),
       {1, 5, 193, 200, 0}},
      {"no room for the identifier", {0x32, 0x05, 0x00, 0x03, 'a', '/', 'b'}, NOT_DECODED},
      {"one byte of identifier", {0x32, 0x06, 0x00, 0x03, 'a', '/', 'b', 0x00}, NOT_DECODED},
      {"QoS 3, no room for the identifier", {0x36, 0x05, 0x00, 0x03, 'a', '/', 'b'}, NOT_DECODED},
      {"topic longer than the packet", {0x30, 0x04, 0x00, 0x05, 'a', 'b'}, NOT_DECODED},
      {"remaining length 1", {0x30, 0x01, 0x00}, NOT_DECODED},
      {"remaining length 0", {0x30, 0x00}, NOT_DECODED},
      {"CONNACK", {0x20, 0x02, 0x00, 0x00}, NOT_DECODED},
      {"SUBSCRIBE", {0x82, 0x08, 0x00, 0x01, 0x00, 0x03, 'a', '/', 'b', 0x00}, NOT_DECODED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto buffer = buffer_holding(c.packet);
    const std::uint8_t* start = buffer->data();
    // Starts from values that no successful decode gives, so the refused rows can tell that not
    // one field was stored.
    PublishView view{-1, nullptr, -1, nullptr, -1};
    const std::int32_t result = decode_publish(*buffer, view);
    if (c.found.qos < 0) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(view.qos, -1);
      EXPECT_EQ(view.topic, nullptr);
      EXPECT_EQ(view.topic_length, -1);
      EXPECT_EQ(view.payload, nullptr);
      EXPECT_EQ(view.payload_length, -1);
      continue;
    }
    // The pointer subtractions below need a view that was filled in, so a failed decode ends the
    // test here.
    ASSERT_EQ(result, 1);
    EXPECT_EQ(view.qos, c.found.qos);
    EXPECT_EQ(view.topic - start, c.found.topic_at);
    EXPECT_EQ(view.topic_length, c.found.topic_length);
    EXPECT_EQ(view.payload - start, c.found.payload_at);
    EXPECT_EQ(view.payload_length, c.found.payload_length);
  }
}

// Packets whose remaining length or topic reaches past the 200 bytes: a
// decoder that trusted the length would hand out bytes beyond the buffer.
TEST(DecodePublish, RefusesWhatReachesPastTheBuffer) {
  struct Case {
    const char* what;
    Bytes head;
  };
  // Each row ends past byte 200 by a different sum. The longer form of 197 has a four-byte header,
  // and 4 + 197 = 201, though the shortest form would fit. Topic 0xC4 is 196 bytes from offset 5
  // and ends at 201. Topic 0xC2 ends at 199, inside the buffer, but its identifier would end at
  // 201.
  const Case cases[] = {
      {"remaining length 250, short topic", {0x30, 0xFA, 0x01, 0x00, 0x03}},
      {"remaining length 198", {0x30, 0xC6, 0x01, 0x00, 0x03}},
      {"longer form of 197", {0x30, 0xC5, 0x81, 0x00, 0x00, 0x03}},
      {"topic inside the length, past the buffer", {0x30, 0xFA, 0x01, 0x00, 0xF0}},
      {"topic one past the buffer", {0x30, 0xC5, 0x01, 0x00, 0xC4}},
      {"identifier one past the buffer", {0x32, 0xC5, 0x01, 0x00, 0xC2}},
      {"largest remaining length", {0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x03}},
      {"continuation on four bytes", {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x03}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes packet = c.head;
    // Fills the packet up to the full buffer, so the refusal can't come from missing bytes and has
    // to come from the lengths.
    packet.resize(PACKET_BUFFER_SIZE, 'z');
    const auto buffer = buffer_holding(packet);
    PublishView view{-1, nullptr, -1, nullptr, -1};
    EXPECT_EQ(decode_publish(*buffer, view), 0);
    EXPECT_EQ(view.qos, -1);
    EXPECT_EQ(view.topic, nullptr);
    EXPECT_EQ(view.topic_length, -1);
    EXPECT_EQ(view.payload, nullptr);
    EXPECT_EQ(view.payload_length, -1);
  }
}

// What the publisher writes, the monitor reads back.
TEST(DecodePublish, ReadsBackWhatEncodePublishWrote) {
  const auto buffer = fresh_buffer();
  // The topic has 19 characters: 2 + 19 + 6 = 27 remaining, plus the header byte and one length
  // byte, makes 29.
  ASSERT_EQ(encode_publish(*buffer, text_form("546C0E83455C/IO/SET"), payload), 29);
  PublishView view{};
  ASSERT_EQ(decode_publish(*buffer, view), 1);
  EXPECT_EQ(view.qos, 0);
  // The topic in the buffer has no terminator and the payload follows it directly, so the text has
  // to be built from pointer and length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.topic),
                        static_cast<std::size_t>(view.topic_length)),
            "546C0E83455C/IO/SET");
  EXPECT_EQ(hex(view.payload, static_cast<std::size_t>(view.payload_length)), hex(payload_bytes));
}

} // namespace
} // namespace codec_test
