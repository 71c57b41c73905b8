// Broker-side MQTT packets as byte strings, for tests that play the broker
// to the real programs. Written out by hand rather than with the codec, so
// that a fault in the codec cannot hide in both sides of a test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace mqtt_bytes {

using Bytes = std::vector<std::uint8_t>;

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// The remaining-length field in its shortest form.
inline Bytes length_field(std::size_t value) {
  Bytes field;
  do {
    auto byte = static_cast<std::uint8_t>(value % 128);
    value /= 128;
    field.push_back(value > 0 ? static_cast<std::uint8_t>(byte | 0x80) : byte);
  } while (value > 0);
  return field;
}

inline Bytes connack(std::uint8_t return_code, std::uint8_t flags = 0) {
  return {0x20, 0x02, flags, return_code};
}

inline Bytes suback(std::uint8_t granted) {
  return {0x90, 0x03, 0x00, 0x01, granted};
}

// A SUBACK with any number of granted entries, none included.
inline Bytes suback(std::initializer_list<std::uint8_t> granted) {
  Bytes packet{0x90, static_cast<std::uint8_t>(2 + granted.size()), 0x00, 0x01};
  packet.insert(packet.end(), granted);
  return packet;
}

inline Bytes pingresp() {
  return {0xD0, 0x00};
}

// A PUBLISH from the broker; QoS 1 and 2 carry packet identifier 7.
inline Bytes publish(std::string_view topic, const Bytes& payload, int qos = 0) {
  Bytes body{static_cast<std::uint8_t>(topic.size() >> 8), static_cast<std::uint8_t>(topic.size())};
  body.insert(body.end(), topic.begin(), topic.end());
  if (qos > 0) {
    body.insert(body.end(), {0x00, 0x07});
  }
  body.insert(body.end(), payload.begin(), payload.end());
  return join({{static_cast<std::uint8_t>(0x30 | (qos << 1))}, length_field(body.size()), body});
}

} // namespace mqtt_bytes
