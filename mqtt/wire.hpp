// Byte-level helpers shared by the codec's own files; not part of its
// interface.
#pragma once

#include <cstddef>
#include <cstring>

#include "mqtt.hpp"

namespace wire {

inline void put_u16(std::uint8_t*& cursor, std::int32_t value) {
  *cursor++ = static_cast<std::uint8_t>(value / 256);
  *cursor++ = static_cast<std::uint8_t>(value % 256);
}

inline void put_bytes(std::uint8_t*& cursor, const void* bytes, std::int32_t count) {
  if (count > 0) {
    std::memcpy(cursor, bytes, static_cast<std::size_t>(count));
    cursor += count;
  }
}

inline std::uint16_t get_u16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] * 256 + at[1]);
}

inline std::int32_t packet_type_of(ConstPacketView buffer) {
  return buffer[0] >> 4;
}

// Where a received packet's variable header starts and where the packet
// ends, as offsets into the buffer. Offsets are std::size_t, like the
// buffer's own indexes; the interface's signed 32-bit numbers stop at it.
struct Body {
  std::size_t start;
  std::size_t end;
};

// The body that the packet's remaining length announces. False when it
// would reach past the buffer: decoders never read outside it, whatever it
// holds.
inline bool body_in_buffer(ConstPacketView buffer, Body& body) {
  std::int32_t remaining = 0;
  const std::int32_t count = decode_remaining_length_in_buffer(buffer.data() + 1, remaining);
  body.start = static_cast<std::size_t>(1 + count);
  body.end = body.start + static_cast<std::size_t>(remaining);
  return body.end <= buffer.size();
}

} // namespace wire
