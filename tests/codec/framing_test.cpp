// Remaining length both ways, the size rule and length-prefixed texts.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_support.hpp"
#include "mqtt.hpp"

namespace codec_test {
namespace {

// Runs the length and string code through tables of numbers and byte lists, from sizing a packet
// to writing a length, reading it back and framing a stream that has only partly arrived. The
// encoder and both decoders walk the same boundary_forms, so the three have to agree on one set of
// encodings. The decoders get value preset to -7, which no row expects, so one that never stores a
// result fails. The encoder and write_string work in buffers preset to FILL, where a byte written
// past the field shows.
TEST(PacketLength, CountsLengthBytesOnRemainingLengthPlusHeader) {
  struct Case {
    std::int32_t remaining;
    std::int32_t size;
  };
  // The header byte is added before the length bytes are counted. For 127 that makes 128, which
  // takes two length bytes, so the size is 127 + 1 + 2 = 130. For 197 it is 197 + 1 + 2 = 200, and
  // 198 gives 201, one more than the buffer holds.
  const Case cases[] = {
      {0, 2},
      {126, 128},
      {127, 130}, // charged two length bytes although one would do
      {128, 131},
      {197, 200}, // the largest that fits the buffer
      {198, 201},
      {16382, 16385},
      {16383, 16387},
      {2097149, 2097153},
      {2097150, 2097155},
      {2097151, 2097156},
      {268435455, 268435460},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(packet_length(c.remaining), c.size) << "remaining length " << c.remaining;
  }
}

// A length and its encoding, seven bits to a byte with the lowest group first; the top bit says
// that another byte follows. 128 is thus 0x80 (group 0, more follows) and then 0x01, which counts
// 1 * 128.
struct LengthForm {
  std::int32_t value;
  Bytes bytes;
};

// The shortest forms at every change in the number of bytes.
const std::vector<LengthForm> boundary_forms = {
    {0, {0x00}},
    {127, {0x7F}},
    {128, {0x80, 0x01}},
    {16383, {0xFF, 0x7F}},
    {16384, {0x80, 0x80, 0x01}},
    {2097151, {0xFF, 0xFF, 0x7F}},
    {2097152, {0x80, 0x80, 0x80, 0x01}},
    {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
};

TEST(EncodeRemainingLength, WritesTheShortestFormAndNothingAfterIt) {
  for (const LengthForm& form : boundary_forms) {
    SCOPED_TRACE("value " + std::to_string(form.value));
    // The longest form has four bytes, so at least four FILL bytes remain behind it to catch a
    // write that runs on.
    Bytes out(8, FILL);
    const std::int32_t written = encode_remaining_length(out.data(), form.value);
    // Stops the test on a wrong count, since the comparisons below split the buffer at the
    // expected size.
    ASSERT_EQ(written, static_cast<std::int32_t>(form.bytes.size()));
    EXPECT_EQ(hex(out.data(), form.bytes.size()), hex(form.bytes));
    for (std::size_t i = form.bytes.size(); i < out.size(); ++i) {
      EXPECT_EQ(out[i], FILL) << "byte " << i << " written";
    }
  }
}

// Each field sits in an allocation of exactly its own size, so a read past
// it shows under the address sanitizer.
TEST(DecodeRemainingLength, ReadsEachFormAndCountsItsBytes) {
  struct Case {
    Bytes bytes;
    std::int32_t value;
    std::int32_t count;
  };
  std::vector<Case> cases;
  for (const LengthForm& form : boundary_forms) {
    cases.push_back({form.bytes, form.value, static_cast<std::int32_t>(form.bytes.size())});
  }
  cases.push_back({{0x80, 0x00}, 0, 2});         // a longer form of 0
  cases.push_back({{0xC5, 0x81, 0x00}, 197, 3}); // a longer form of 197
  cases.push_back({{0x7F, 0x42}, 127, 1});       // a byte of the body follows
  cases.push_back({{0x80, 0x80, 0x80, 0x80}, 0, 5});
  cases.push_back({{0xFF, 0xFF, 0xFF, 0xFF}, 268435455, 5});
  cases.push_back({{0x80, 0x80, 0x80, 0x80, 0x01}, 0, 5}); // no fifth byte read
  for (const Case& c : cases) {
    SCOPED_TRACE("bytes " + hex(c.bytes));
    const auto exact = std::make_unique<std::uint8_t[]>(c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    std::int32_t value = -7;
    EXPECT_EQ(decode_remaining_length(std::span(exact.get(), c.bytes.size()), value), c.count);
    EXPECT_EQ(value, c.value);
  }
}

// A field that ends before its last byte, as a reader has it while its
// bytes still come or after one never came: 0, with the value so far.
TEST(DecodeRemainingLength, FieldCutShortGivesNoCountAndTheValueSoFar) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::int32_t value;
  };
  const Case cases[] = {
      {"no byte", {}, 0},
      {"first byte goes on", {0xC5}, 69},
      {"second byte goes on", {0x80, 0x81}, 128},
      {"third byte goes on", {0xFF, 0xFF, 0xFF}, 2097151},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto exact = std::make_unique<std::uint8_t[]>(c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    std::int32_t value = -7;
    EXPECT_EQ(decode_remaining_length(std::span(exact.get(), c.bytes.size()), value), 0);
    EXPECT_EQ(value, c.value);
  }
}

// The framer over the bytes a reader has so far, at each point a stream can
// stop: inside the field, at its end, inside the body, past the packet.
TEST(CheckFrame, SaysWhatTheBytesSoFarMakeOfAPacket) {
  struct Case {
    const char* what;
    Bytes have;
    FrameCheck frame;
  };
  // The expected fields are state, type, header, remaining and size. The type is known from the
  // first byte, but the other three numbers stay 0 until the length field has ended. Then header
  // is 1 plus the length bytes as they came, and size is header plus remaining: 0x30 0xC5 0x01
  // gives 3 + 197 = 200. The refused rows carry no body, so the refusal must not wait for one.
  const Case cases[] = {
      {"nothing yet", {}, {FRAME_NEED_MORE, 0, 0, 0, 0}},
      {"header byte only", {0x30}, {FRAME_NEED_MORE, PUBLISH, 0, 0, 0}},
      {"field goes on", {0x30, 0x80}, {FRAME_NEED_MORE, PUBLISH, 0, 0, 0}},
      {"fourth length byte goes on", {0x30, 0x80, 0x80, 0x80}, {FRAME_NEED_MORE, PUBLISH, 0, 0, 0}},
      {"body to come", {0x90, 0x03, 0x00}, {FRAME_NEED_MORE, SUBACK, 2, 3, 5}},
      {"no body", {0xD0, 0x00}, {FRAME_WHOLE, PINGRESP, 2, 0, 2}},
      {"whole", {0x20, 0x02, 0x00, 0x00}, {FRAME_WHOLE, CONNACK, 2, 2, 4}},
      {"bytes of the next packet after it", {0xD0, 0x00, 0xD0}, {FRAME_WHOLE, PINGRESP, 2, 0, 2}},
      {"a longer form, as it came",
       {0x20, 0x82, 0x80, 0x00, 0x01, 0x05},
       {FRAME_WHOLE, CONNACK, 4, 2, 6}},
      {"the largest that fits", {0x30, 0xC5, 0x01}, {FRAME_NEED_MORE, PUBLISH, 3, 197, 200}},
      {"one byte too long", {0x30, 0xC6, 0x01}, {FRAME_REFUSED, PUBLISH, 3, 198, 201}},
      // Refused on the shortest form: four length bytes for 196 still fit.
      {"long form of a fitting length",
       {0x30, 0xC4, 0x81, 0x80, 0x00},
       {FRAME_NEED_MORE, PUBLISH, 5, 196, 201}},
      {"largest length",
       {0x30, 0xFF, 0xFF, 0xFF, 0x7F},
       {FRAME_REFUSED, PUBLISH, 5, 268435455, 268435460}},
      {"fourth length byte says more follow",
       {0x30, 0x80, 0x80, 0x80, 0x80},
       {FRAME_MALFORMED, PUBLISH, 0, 0, 0}},
      {"and a fifth is there",
       {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       {FRAME_MALFORMED, PUBLISH, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FrameCheck frame = check_frame(c.have);
    EXPECT_EQ(frame.state, c.frame.state);
    EXPECT_EQ(frame.type, c.frame.type);
    EXPECT_EQ(frame.header, c.frame.header);
    EXPECT_EQ(frame.remaining, c.frame.remaining);
    EXPECT_EQ(frame.size, c.frame.size);
  }
}

TEST(WriteString, WritesLengthHighByteFirstThenTheBytes) {
  const Bytes abc = text_bytes("abc");
  // Counting up from 0x20 wraps to a zero byte at index 224. The counted form must carry it like
  // any other byte, where a terminated text would end there.
  const Bytes long_text = counting(300, 0x20);
  const Bytes no_bytes;
  const std::uint8_t one = 0x33;
  // The PacketString holds only pointers into the byte lists above, so those have to outlive the
  // table.
  struct Case {
    const char* what;
    PacketString string;
    std::int32_t length;
    Bytes written;
  };
  // A text is measured up to its terminator; counted data goes by its length field. 300 is 0x012C,
  // so 0x01 is written before 0x2C. A data pointer with length 0 writes just the two zero length
  // bytes.
  const Case cases[] = {
      {"text form", text_form("abc"), 3, join({{0x00, 0x03}, abc})},
      {"counted form", counted_form(abc), 3, join({{0x00, 0x03}, abc})},
      {"300 bytes counted", counted_form(long_text), 300, join({{0x01, 0x2C}, long_text})},
      {"empty text", text_form(""), 0, {0x00, 0x00}},
      {"all fields zero", PacketString{nullptr, 0, nullptr}, 0, {0x00, 0x00}},
      {"data set, length 0", PacketString{nullptr, 0, &one}, 0, {0x00, 0x00}},
      {"counted form of no bytes", counted_form(no_bytes), 0, {0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(string_length(c.string), c.length);
    Bytes out(c.written.size() + 4, FILL);
    // write_string moves this pointer past what it wrote, so the next field of a packet can follow
    // there; the distance moved is checked as the number of bytes written.
    std::uint8_t* cursor = out.data();
    write_string(cursor, c.string);
    EXPECT_EQ(cursor - out.data(), static_cast<std::ptrdiff_t>(c.written.size()));
    EXPECT_EQ(hex(out.data(), c.written.size()), hex(c.written));
    EXPECT_EQ(hex(out.data() + c.written.size(), 4), hex({FILL, FILL, FILL, FILL}));
  }
}

} // namespace
} // namespace codec_test
