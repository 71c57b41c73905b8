// MQTT 3.1.1 packets of both directions as byte strings: what a broker sends
// the programs, and what the programs must send it. Written out by hand
// rather than with the codec, so that a fault in the codec cannot hide in
// both sides of a test.
#pragma once

#include <cstddef>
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

inline Bytes text(std::string_view characters) {
  return Bytes(characters.begin(), characters.end());
}

// A string as MQTT writes it: a 16-bit big-endian length, then its bytes.
inline Bytes counted(std::string_view characters) {
  return join({{static_cast<std::uint8_t>(characters.size() >> 8),
                static_cast<std::uint8_t>(characters.size() & 0xFF)},
               text(characters)});
}

// Any packet: the fixed header byte, the length field, the body.
inline Bytes packet(std::uint8_t header, const Bytes& body) {
  return join({{header}, length_field(body.size()), body});
}

// Client to broker.

// Protocol level 4, clean session, no will, user name or password.
inline Bytes connect(std::string_view client_id, std::uint16_t keep_alive_seconds = 20) {
  return packet(0x10, join({counted("MQTT"),
                            {0x04, 0x02, static_cast<std::uint8_t>(keep_alive_seconds >> 8),
                             static_cast<std::uint8_t>(keep_alive_seconds & 0xFF)},
                            counted(client_id)}));
}

// One filter, its requested QoS last.
inline Bytes subscribe(std::uint16_t packet_id, std::string_view filter, std::uint8_t qos = 0) {
  return packet(0x82, join({{static_cast<std::uint8_t>(packet_id >> 8),
                             static_cast<std::uint8_t>(packet_id & 0xFF)},
                            counted(filter),
                            {qos}}));
}

inline Bytes pingreq() {
  return {0xC0, 0x00};
}

// Broker to client.

inline Bytes connack(std::uint8_t return_code, std::uint8_t flags = 0) {
  return {0x20, 0x02, flags, return_code};
}

inline Bytes suback(std::uint8_t granted) {
  return {0x90, 0x03, 0x00, 0x01, granted};
}

// A SUBACK with any number of granted entries, none included.
inline Bytes suback(std::initializer_list<std::uint8_t> granted) {
  return packet(0x90, join({{0x00, 0x01}, Bytes(granted)}));
}

inline Bytes pingresp() {
  return {0xD0, 0x00};
}

// Either way.

// A PUBLISH; QoS 1 and 2 carry packet identifier 7.
inline Bytes publish(std::string_view topic, const Bytes& payload, int qos = 0) {
  const Bytes packet_id = qos > 0 ? Bytes{0x00, 0x07} : Bytes{};
  return packet(static_cast<std::uint8_t>(0x30 | (qos << 1)),
                join({counted(topic), packet_id, payload}));
}

} // namespace mqtt_bytes
