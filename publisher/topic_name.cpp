// check_topic_name: the MQTT rules for a topic name that a broker drops a
// client for, or a command on.
#include "publisher.hpp"

#include <array>

namespace {

// The character of the well-formed sequence of `length` bytes at the start
// of `bytes`.
std::uint32_t utf8_character(std::span<const std::uint8_t> bytes, std::size_t length) {
  constexpr std::array<std::uint8_t, 5> lead_bits{0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t character = bytes[0] & lead_bits[length];
  for (std::size_t i = 1; i < length; ++i) {
    character = (character << 6) | (bytes[i] & 0x3Fu);
  }
  return character;
}

bool is_control(std::uint32_t character) {
  return (character >= 0x01 && character <= 0x1F) || (character >= 0x7F && character <= 0x9F);
}

bool is_noncharacter(std::uint32_t character) {
  return (character >= 0xFDD0 && character <= 0xFDEF) || (character & 0xFFFEu) == 0xFFFEu;
}

} // namespace

TopicCheck check_topic_name(std::span<const std::uint8_t> topic) {
  if (topic.empty()) {
    return {TOPIC_EMPTY, 0, 0, 0};
  }
  if (topic[0] == '$') {
    return {TOPIC_RESERVED, 1, topic[0], '$'};
  }
  std::size_t at = 0;
  while (at < topic.size()) {
    const std::uint8_t byte = topic[at];
    const auto position = static_cast<std::int32_t>(at + 1);
    if (byte == 0) {
      return {TOPIC_HOLDS_NUL, position, byte, 0};
    }
    if (byte == '+' || byte == '#') {
      return {TOPIC_WILDCARD, position, byte, byte};
    }
    const std::size_t length = utf8_sequence_length(topic.subspan(at));
    if (length == 0) {
      return {TOPIC_NOT_UTF8, position, byte, 0};
    }
    const std::uint32_t character = utf8_character(topic.subspan(at), length);
    if (is_control(character)) {
      return {TOPIC_CONTROL, position, byte, character};
    }
    if (is_noncharacter(character)) {
      return {TOPIC_NONCHARACTER, position, byte, character};
    }
    at += length;
  }
  return {TOPIC_VALID, 0, 0, 0};
}
