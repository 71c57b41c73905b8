// CONNECT, CONNACK and PINGREQ.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_support.hpp"
#include "examples.hpp"
#include "mqtt.hpp"

namespace codec_test {
namespace {

// The options both programs connect with, keep-alive 20: the vectors below
// check them as much as the encoder.
ConnectOptions session_options(const char* client_id) {
  // The 20 shows up in the expected packets as the keep-alive bytes 00 14.
  return session_connect_options(client_id, 20);
}

// Encodes into a fresh buffer and checks that nothing after the packet was
// written; the packet's bytes, or an empty list when the result is not a
// size.
Bytes encoded(const ConnectOptions& options, std::int32_t& result) {
  const auto buffer = fresh_buffer();
  result = encode_connect(*buffer, options);
  // An error result is negative and becomes size 0, so the check below then covers the whole
  // buffer: a refused packet must not leave a partial one behind.
  const std::size_t size = result > 0 ? static_cast<std::size_t>(result) : 0;
  EXPECT_TRUE(untouched_from(*buffer, size));
  return Bytes(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(size));
}

TEST(EncodeConnect, WritesTheProgramsPackets) {
  struct Case {
    const char* client_id;
    std::uint8_t level;
    Bytes packet;
  };
  // The level 3 row can be added up by hand: 2 + 6 for the protocol name MQIsdp, 1 for the level,
  // 1 for the flags, 2 for the keep-alive and 2 + 6 for the client id make 20, the 0x14 in its
  // second byte.
  const Case cases[] = {
      {examples::MONITOR_CLIENT_ID, 4, examples::MONITOR_CONNECT},
      {"pubme", 4, examples::PUBLISHER_CONNECT},
      {"123456", 3, {0x10, 0x14, 0x00, 0x06, 0x4D, 0x51, 0x49, 0x73, 0x64, 0x70, 0x03,
                     0x02, 0x00, 0x14, 0x00, 0x06, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client_id) + " level " + std::to_string(c.level));
    ConnectOptions options = session_options(c.client_id);
    // Set after the shared options are built, so the level is the only thing a row changes besides
    // the client id.
    options.protocol_level = c.level;
    std::int32_t result = 0;
    const Bytes packet = encoded(options, result);
    EXPECT_EQ(result, static_cast<std::int32_t>(c.packet.size()));
    EXPECT_EQ(hex(packet), hex(c.packet));
    // connect_length counts what follows the fixed header. Taking off 2 is right only while the
    // remaining length fits one byte, that is up to 127; a longer client id in this table would
    // need 3.
    EXPECT_EQ(connect_length(options), static_cast<std::int32_t>(c.packet.size()) - 2);
  }
}

TEST(EncodeConnect, RefusesAClientIdTooLongForTheBuffer) {
  struct Case {
    std::uint8_t level;
    std::size_t id_length;
    std::int32_t result;
  };
  // At level 4 a packet with only a client id has 10 bytes before it and 2 for its length, so 185
  // characters give 197, and 3 bytes of header and length make 200. One character more would need
  // 201.
  const Case cases[] = {
      {4, 185, 200}, // remaining length 197
      {4, 186, RC_BUFFER_TOO_SHORT},
      {3, 183, 200}, // level 3 names its protocol in two more bytes
      {3, 184, RC_BUFFER_TOO_SHORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + ", " + std::to_string(c.id_length));
    // Declared before the options and alive to the end of the iteration, so the text is still
    // there when the encoder runs.
    const std::string id(c.id_length, 'x');
    ConnectOptions options = session_options(id.c_str());
    options.protocol_level = c.level;
    // A known pattern over the whole buffer, so that a refusal which wrote even the header first
    // would show.
    const Bytes before = counting(PACKET_BUFFER_SIZE, 0x40);
    const auto buffer = buffer_holding(before);
    const std::int32_t result = encode_connect(*buffer, options);
    EXPECT_EQ(result, c.result);
    if (c.result == RC_BUFFER_TOO_SHORT) {
      EXPECT_TRUE(untouched_from(*buffer, 0, before));
    } else {
      EXPECT_EQ(hex_prefix(*buffer, 3), "10 C5 01");
      // The client id ends the packet, so its two length bytes sit just before its characters: at
      // index 13 for 185 characters at level 4, at index 15 for 183 at level 3.
      EXPECT_EQ(hex(buffer->data() + 200 - c.id_length - 2, 2),
                "00 " + hex({static_cast<std::uint8_t>(c.id_length)}));
      // Index 199 is the buffer's last byte, so the accepted packet fills it exactly.
      EXPECT_EQ((*buffer)[199], 'x');
    }
  }
}

// A will of topic "t" and message "m"; whether it is sent is will_flag's
// business.
void set_will(ConnectOptions& options, std::int8_t qos, std::uint8_t retained) {
  options.will.topic = text_form("t");
  options.will.message = text_form("m");
  options.will.qos = qos;
  options.will.retained = retained;
}

// Client "c" keeps the packets short: everything up to the flags byte is
// fixed, and the rows give the flags and what follows the client id.
TEST(EncodeConnect, SetsFlagsAndWritesWillUserNameAndPasswordInOrder) {
  struct Case {
    const char* what;
    // A plain function pointer, which a lambda converts to only when it captures nothing.
    void (*adjust)(ConnectOptions&);
    std::uint8_t flags;
    Bytes after_client_id;
  };
  // Static, so the lambda below can take its address without a capture. With a length of 0 its
  // value must not reach the packet.
  static const std::uint8_t stray = 0x55;
  // The flags add up from 0x80 user name, 0x40 password, 0x20 will retained, the will QoS times 8,
  // 0x04 will and 0x02 clean session. Will QoS 2, retained, without clean session is 0x20 + 0x10 +
  // 0x04 = 0x34. The options start with clean session on, hence the 0x02 in rows that leave it
  // alone.
  const Case cases[] = {
      {"password without user name",
       [](ConnectOptions& o) { o.password = text_form("pw"); },
       0x42,
       {0x00, 0x02, 'p', 'w'}},
      {"password after the will",
       [](ConnectOptions& o) {
         // Set before the will on purpose: the packet's order must come from the encoder, with
         // will topic and message ahead of the password.
         o.password = text_form("pw");
         o.will_flag = 1;
         set_will(o, 0, 0);
       },
       0x46,
       {0x00, 0x01, 't', 0x00, 0x01, 'm', 0x00, 0x02, 'p', 'w'}},
      {"user name then password",
       [](ConnectOptions& o) {
         o.username = text_form("u");
         o.password = text_form("p");
       },
       0xC2,
       {0x00, 0x01, 'u', 0x00, 0x01, 'p'}},
      {"counted user name, data set, length 0",
       [](ConnectOptions& o) {
         // The text pointer is null but the data pointer is not, which counts as present: the flag
         // is set and a zero length is written.
         o.username = PacketString{nullptr, 0, &stray};
       },
       0x82,
       {0x00, 0x00}},
      {"empty text password is present",
       [](ConnectOptions& o) { o.password = text_form(""); },
       0x42,
       {0x00, 0x00}},
      {"will QoS 2 retained, no clean session",
       [](ConnectOptions& o) {
         o.clean_session = 0;
         o.will_flag = 1;
         set_will(o, 2, 1);
       },
       0x34,
       {0x00, 0x01, 't', 0x00, 0x01, 'm'}},
      {"will QoS 2 retained, clean session",
       [](ConnectOptions& o) {
         o.will_flag = 1;
         set_will(o, 2, 1);
       },
       0x36,
       {0x00, 0x01, 't', 0x00, 0x01, 'm'}},
      {"empty will topic and message",
       [](ConnectOptions& o) { o.will_flag = 1; },
       0x06,
       {0x00, 0x00, 0x00, 0x00}},
      {"only the low bits of will QoS, retained and clean session",
       [](ConnectOptions& o) {
         // An even value has a low bit of 0, so clean session and retained both come out off. Will
         // flag 7 still gives 0x04, and QoS 5 keeps its low two bits, 1, as 0x08: together 0x0C.
         o.clean_session = 2;
         o.will_flag = 7;
         o.will.qos = 5;
         o.will.retained = 2;
       },
       0x0C,
       {0x00, 0x00, 0x00, 0x00}},
      {"negative will QoS keeps its low bits",
       [](ConnectOptions& o) {
         o.will_flag = 1;
         // The low two bits of -1 are 3, giving 0x18; masking keeps the sign bits out of the
         // retained, password and user name flags.
         o.will.qos = -1;
       },
       0x1E,
       {0x00, 0x00, 0x00, 0x00}},
      {"will fields ignored without the will flag",
       [](ConnectOptions& o) { set_will(o, 2, 1); },
       0x02,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectOptions options = session_options("c");
    c.adjust(options);
    // The 13 is the 10 bytes from the protocol name to the keep-alive plus 3 for the client id "c"
    // with its length. The longest row adds 10, so the length stays in one byte.
    const Bytes expected =
        join({{0x10, static_cast<std::uint8_t>(13 + c.after_client_id.size()), 0x00, 0x04, 'M', 'Q',
               'T', 'T', 0x04, c.flags, 0x00, 0x14, 0x00, 0x01, 'c'},
              c.after_client_id});
    std::int32_t result = 0;
    const Bytes packet = encoded(options, result);
    EXPECT_EQ(result, static_cast<std::int32_t>(expected.size()));
    EXPECT_EQ(hex(packet), hex(expected));
  }
}

TEST(EncodeConnect, RefusesOtherProtocolLevelsWritingNothing) {
  // 2 and 5 lie right beside the accepted levels 3 and 4; 0 and 255 are the ends of the type's
  // range.
  for (const std::uint8_t level : std::array<std::uint8_t, 6>{0, 1, 2, 5, 6, 255}) {
    SCOPED_TRACE("level " + std::to_string(level));
    ConnectOptions options = session_options("123456");
    options.protocol_level = level;
    const Bytes before = counting(PACKET_BUFFER_SIZE, 0x40);
    const auto buffer = buffer_holding(before);
    EXPECT_EQ(encode_connect(*buffer, options), RC_BAD_PROTOCOL_LEVEL);
    EXPECT_TRUE(untouched_from(*buffer, 0, before));
  }
  // Not to be taken for a size, nor for the buffer being too short.
  EXPECT_LT(RC_BAD_PROTOCOL_LEVEL, 0);
  EXPECT_NE(RC_BAD_PROTOCOL_LEVEL, RC_BUFFER_TOO_SHORT);
}

// Rows of received bytes, the rest of the buffer filled, and whether a
// return code comes out. A failed decode leaves the return code alone.
TEST(DecodeConnack, ReadsTheReturnCodeOfCompletePacketsOnly) {
  struct Case {
    const char* what;
    Bytes packet;
    std::int32_t result;
    std::uint8_t return_code;
  };
  // Fills the body to 197 bytes: flags and return code, then these 195. With the 3 bytes before it
  // the packet ends at 200.
  const Bytes rest_of_body = counting(195, 0);
  // The whole announced body must lie inside the buffer, even though only its first two bytes are
  // used. C5 81 00 also means 197 but takes three length bytes, so the body starts at index 4 and
  // would end at 201.
  const Case cases[] = {
      {"accepted", {0x20, 0x02, 0x00, 0x00}, 1, 0},
      {"refused, session present passed over", {0x20, 0x02, 0x01, 0x05}, 1, 5},
      {"low four bits not examined", {0x2F, 0x02, 0x00, 0x03}, 1, 3},
      {"longer length form", {0x20, 0x82, 0x00, 0x00, 0x04}, 1, 4},
      {"remaining length 1", {0x20, 0x01, 0x00}, 0, 0},
      {"remaining length 0", {0x20, 0x00}, 0, 0},
      {"PUBLISH", {0x30, 0x02, 0x00, 0x00}, 0, 0},
      {"SUBACK", {0x90, 0x02, 0x00, 0x00}, 0, 0},
      {"body ends at the buffer's end", join({{0x20, 0xC5, 0x01, 0x00, 0x02}, rest_of_body}), 1, 2},
      {"body one past the buffer", {0x20, 0xC6, 0x01, 0x00, 0x02}, 0, 0},
      {"longer form of 197 runs past", {0x20, 0xC5, 0x81, 0x00, 0x00, 0x02}, 0, 0},
      {"remaining length 250", {0x20, 0xFA, 0x01, 0x00, 0x02}, 0, 0},
      {"largest remaining length", {0x20, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x02}, 0, 0},
      {"continuation on four bytes", {0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto buffer = buffer_holding(c.packet);
    // Copied from the buffer and not from the row, because the fill after the packet must stay
    // unchanged too.
    const Bytes before(buffer->begin(), buffer->end());
    // No row expects 0xEE, so a failed decode that wrote a return code, even 0, is noticed.
    std::uint8_t return_code = 0xEE;
    EXPECT_EQ(decode_connack(*buffer, return_code), c.result);
    EXPECT_EQ(return_code, c.result == 1 ? c.return_code : 0xEE);
    EXPECT_TRUE(untouched_from(*buffer, 0, before));
  }
}

TEST(EncodePingreq, WritesC000) {
  const auto buffer = fresh_buffer();
  EXPECT_EQ(encode_pingreq(*buffer), 2);
  EXPECT_EQ(hex_prefix(*buffer, 2), "C0 00");
  EXPECT_TRUE(untouched_from(*buffer, 2));
}

} // namespace
} // namespace codec_test
