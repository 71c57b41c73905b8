// MQTT's strings are UTF-8: the one rule for a well-formed sequence, which
// a topic name and a user name are both held to.
#include "mqtt.hpp"

namespace {

bool is_utf8_continuation(std::uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

} // namespace

// The length of the well-formed UTF-8 sequence at the start of `bytes`, 0
// when it is not one: no overlong forms, no surrogates, nothing above
// U+10FFFF.
std::size_t utf8_sequence_length(std::span<const std::uint8_t> bytes) {
  const std::uint8_t lead = bytes[0];
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (bytes.size() < length || bytes[1] < low || bytes[1] > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_utf8_continuation(bytes[i])) {
      return 0;
    }
  }
  return length;
}

bool is_mqtt_utf8_string(std::span<const std::uint8_t> text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = text[at] == 0 ? 0 : utf8_sequence_length(text.subspan(at));
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}
