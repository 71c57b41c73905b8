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

// Every encoder's opening: the size check, the header byte and the length
// field. Returns where the body goes, or nullptr, with nothing written,
// when the packet would not fit PACKET_BUFFER_SIZE.
std::uint8_t* open_packet(PacketView buffer, std::uint8_t header, std::int32_t remaining);

// An encoder's result: the bytes written from the buffer's start to `end`.
inline std::int32_t written(ConstPacketView buffer, const std::uint8_t* end) {
  return static_cast<std::int32_t>(end - buffer.data());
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
// would reach past the buffer, or the length field is malformed: decoders
// never read outside it, whatever it holds.
inline bool body_in_buffer(ConstPacketView buffer, Body& body) {
  const FrameCheck frame = check_frame(buffer);
  body.start = static_cast<std::size_t>(frame.header);
  body.end = static_cast<std::size_t>(frame.size);
  return frame.state == FRAME_WHOLE;
}

} // namespace wire
