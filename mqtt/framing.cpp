#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "mqtt.hpp"
#include "wire.hpp"

namespace {

constexpr std::int32_t MAX_LENGTH_BYTES = 4;
constexpr std::uint8_t CONTINUATION_BIT = 0x80;
constexpr std::uint8_t VALUE_BITS = 0x7F;

} // namespace

// At 197 the field is charged two bytes and the total is exactly 200, so 197 is the largest
// remaining length that passes the encoders' size check.
std::int32_t packet_length(std::int32_t remaining_length) {
  // Counted on remaining length plus the header byte, so a remaining length
  // of 127 is charged two length bytes. Only the size test uses this.
  const std::int32_t counted = remaining_length + 1;
  std::int32_t length_bytes = 4;
  if (counted < 128) {
    length_bytes = 1;
  } else if (counted < 16384) {
    length_bytes = 2;
  } else if (counted < 2097151) {
    length_bytes = 3;
  }
  return remaining_length + 1 + length_bytes;
}

// The low seven bits go first: 321 is 2 * 128 + 65 and is written as 0xC1 0x02. The loop tests at
// its end so that 0 still takes one byte.
std::int32_t encode_remaining_length(std::uint8_t* out, std::int32_t value) {
  std::int32_t written = 0;
  do {
    auto byte = static_cast<std::uint8_t>(value % 128);
    value /= 128;
    if (value > 0) {
      byte |= CONTINUATION_BIT;
    }
    out[written++] = byte;
  } while (value > 0);
  return written;
}

std::int32_t decode_remaining_length(std::span<const std::uint8_t> field, std::int32_t& value) {
  value = 0;
  std::int32_t multiplier = 1;
  const std::size_t read = std::min(field.size(), static_cast<std::size_t>(MAX_LENGTH_BYTES));
  for (std::size_t i = 0; i < read; ++i) {
    value += (field[i] & VALUE_BITS) * multiplier;
    multiplier *= 128;
    if ((field[i] & CONTINUATION_BIT) == 0) {
      return static_cast<std::int32_t>(i) + 1;
    }
  }
  return std::cmp_equal(read, MAX_LENGTH_BYTES) ? MAX_LENGTH_BYTES + 1 : 0;
}

// The header byte and the remaining length, told apart by their names.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::uint8_t* wire::open_packet(PacketView buffer, std::uint8_t header, std::int32_t remaining) {
  if (packet_length(remaining) > PACKET_BUFFER_SIZE) {
    return nullptr;
  }
  std::uint8_t* cursor = buffer.data();
  *cursor++ = header;
  return cursor + encode_remaining_length(cursor, remaining);
}

FrameCheck check_frame(std::span<const std::uint8_t> have) {
  FrameCheck frame{FRAME_NEED_MORE, 0, 0, 0, 0};
  if (have.empty()) {
    return frame;
  }
  frame.type = have[0] >> 4;
  std::int32_t value = 0;
  const std::int32_t field = decode_remaining_length(have.subspan(1), value);
  if (field > MAX_LENGTH_BYTES) {
    frame.state = FRAME_MALFORMED;
    return frame;
  }
  if (field == 0) {
    return frame;
  }
  frame.header = 1 + field;
  frame.remaining = value;
  frame.size = frame.header + value;
  std::array<std::uint8_t, MAX_LENGTH_BYTES> shortest{};
  const std::int32_t shortest_header = 1 + encode_remaining_length(shortest.data(), value);
  if (value > PACKET_BUFFER_SIZE - shortest_header) {
    frame.state = FRAME_REFUSED;
  } else if (std::cmp_greater_equal(have.size(), frame.size)) {
    frame.state = FRAME_WHOLE;
  }
  return frame;
}

std::int32_t string_length(const PacketString& string) {
  if (string.text != nullptr) {
    return static_cast<std::int32_t>(std::strlen(string.text));
  }
  return string.length;
}

void write_string(std::uint8_t*& cursor, const PacketString& string) {
  // Needs the unused form to be zero: string_length looks at the text first, this at the count,
  // and the size checks rely on both choosing the same form.
  if (string.length > 0) {
    wire::put_u16(cursor, string.length);
    wire::put_bytes(cursor, string.data, string.length);
  } else if (string.text != nullptr) {
    const std::int32_t length = string_length(string);
    wire::put_u16(cursor, length);
    wire::put_bytes(cursor, string.text, length);
  } else {
    wire::put_u16(cursor, 0);
  }
}

std::int32_t read_packet(PacketView buffer, ByteSource source) {
  if (source.get(source.context, buffer.data(), 1) != 1) {
    return RC_FAILURE;
  }
  // The field one byte a call, so that nothing past it is taken. A byte
  // that never comes ends it early; the value so far stands, as does
  // whatever form the broker used: it is stored shortest.
  std::array<std::uint8_t, MAX_LENGTH_BYTES> field{};
  std::size_t got = 0;
  std::int32_t remaining = 0;
  while (decode_remaining_length(std::span(field).first(got), remaining) == 0 &&
         got < field.size() && source.get(source.context, field.data() + got, 1) == 1) {
    ++got;
  }
  const std::int32_t length_bytes = encode_remaining_length(buffer.data() + 1, remaining);
  const std::int32_t header = 1 + length_bytes;
  if (remaining > PACKET_BUFFER_SIZE - header) {
    return RC_FAILURE; // the body stays on the connection
  }
  if (remaining > 0 && source.get(source.context, buffer.data() + header, remaining) < remaining) {
    return RC_FAILURE;
  }
  return buffer[0] >> 4;
}
