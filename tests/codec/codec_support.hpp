// Small helpers for the codec tests: byte strings, packet buffers on the
// heap (so that the address sanitizer sees any read or write past their
// 200 bytes) and readable comparisons.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt.hpp"

namespace codec_test {

using Bytes = std::vector<std::uint8_t>;

// What every buffer holds before a call, so that bytes the codec writes (or
// must not write) stand out.
inline constexpr std::uint8_t FILL = 0xA5;

inline Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Concatenates byte lists and texts: join({0x82, 0x1B}, text_bytes("a/b")).
inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// count bytes counting up from first, wrapping at 256: a body whose every
// byte is told apart from its neighbours.
inline Bytes counting(std::size_t count, std::uint8_t first = 0) {
  Bytes all(count);
  for (std::size_t i = 0; i < count; ++i) {
    all[i] = static_cast<std::uint8_t>(first + i);
  }
  return all;
}

inline std::string hex(const std::uint8_t* data, std::size_t count) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      text += ' ';
    }
    text += digits[data[i] >> 4];
    text += digits[data[i] & 0x0F];
  }
  return text;
}

inline std::string hex(const Bytes& bytes) {
  return hex(bytes.data(), bytes.size());
}

// A packet buffer of FILL with packet at its start.
inline std::unique_ptr<PacketBuffer> buffer_holding(const Bytes& packet) {
  auto buffer = std::make_unique<PacketBuffer>();
  buffer->fill(FILL);
  EXPECT_LE(packet.size(), buffer->size()) << "test packet larger than the buffer";
  std::copy_n(packet.begin(), std::min(packet.size(), buffer->size()), buffer->begin());
  return buffer;
}

inline std::unique_ptr<PacketBuffer> fresh_buffer() {
  return buffer_holding({});
}

// The first count bytes of buffer, as hex.
inline std::string hex_prefix(const PacketBuffer& buffer, std::size_t count) {
  return hex(buffer.data(), std::min(count, buffer.size()));
}

// Every byte of buffer from `from` on still holds what buffer_holding put
// there.
inline ::testing::AssertionResult untouched_from(const PacketBuffer& buffer, std::size_t from,
                                                 const Bytes& original = {}) {
  for (std::size_t i = from; i < buffer.size(); ++i) {
    const std::uint8_t was = i < original.size() ? original[i] : FILL;
    if (buffer[i] != was) {
      return ::testing::AssertionFailure()
             << "byte " << i << " changed from " << hex(&was, 1) << " to " << hex(&buffer[i], 1);
    }
  }
  return ::testing::AssertionSuccess();
}

inline PacketString text_form(const char* text) {
  return PacketString{text, 0, nullptr};
}

inline PacketString counted_form(const Bytes& bytes) {
  return PacketString{nullptr, static_cast<std::int32_t>(bytes.size()), bytes.data()};
}

} // namespace codec_test
