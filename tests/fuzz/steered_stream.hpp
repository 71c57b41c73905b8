// A connection played from a fuzz input, for the targets that read packets
// through a ByteGetter: steering bytes decide each call's chunk (0: a wait
// in which nothing came, k: at most k bytes); once they run out, every call
// gets all it asks for until the stream ends. The stream is the getter's
// context.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_check.hpp"

struct SteeredStream {
  std::span<const std::uint8_t> steering;
  std::span<const std::uint8_t> data;
  std::size_t next_steer;
  std::size_t next_byte;
  const std::uint8_t* buffer_begin;
  const std::uint8_t* buffer_end;
  // A one-byte read may go to a byte of the reader's own (the codec's
  // reader takes length bytes so); any other stays inside the buffer.
  bool single_bytes_anywhere;
};
inline std::int32_t steered_get(void* context, std::uint8_t* into, std::int32_t count) {
  SteeredStream& stream = *static_cast<SteeredStream*>(context);
  fuzz_check(count >= 1, "the getter was asked for no bytes");
  fuzz_check((stream.single_bytes_anywhere && count == 1) ||
                 (into >= stream.buffer_begin && into + count <= stream.buffer_end),
             "the getter was asked to write outside the packet buffer");
  auto limit = static_cast<std::size_t>(count);
  if (stream.next_steer < stream.steering.size()) {
    const std::uint8_t steer = stream.steering[stream.next_steer++];
    if (steer == 0) {
      return 0;
    }
    limit = std::min<std::size_t>(limit, steer);
  }
  limit = std::min(limit, stream.data.size() - stream.next_byte);
  std::memcpy(into, stream.data.data() + stream.next_byte, limit);
  stream.next_byte += limit;
  return static_cast<std::int32_t>(limit);
}

inline bool stream_exhausted(const SteeredStream& stream) {
  return stream.next_steer >= stream.steering.size() && stream.next_byte >= stream.data.size();
}
