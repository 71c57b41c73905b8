// MQTT's remaining-length field read from a test's bytes: the one test-side
// framer, written apart from the codec's (check_frame), so that a fault
// there cannot hide in both sides of a test. The scripted broker splits what
// it receives with it, and the hostile-stream tests and the stream's fuzz
// target frame what they send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mqtt_frame {

enum class Field : std::int32_t {
  OPEN,      // the bytes end inside it
  COMPLETE,  // a byte without the continuation bit ended it
  MALFORMED, // its fourth byte says that more follow
};

struct LengthField {
  Field state;
  std::size_t bytes; // the field's bytes read, at most four
  std::size_t value; // their value, summed so far
};

// The field that starts at data[at], a packet's second byte.
inline LengthField length_field_at(std::span<const std::uint8_t> data, std::size_t at) {
  LengthField field{Field::OPEN, 0, 0};
  std::size_t multiplier = 1;
  while (field.bytes < 4) {
    if (at + field.bytes >= data.size()) {
      return field;
    }
    const std::uint8_t byte = data[at + field.bytes];
    field.value += (byte & 0x7FU) * multiplier;
    multiplier *= 128;
    ++field.bytes;
    if ((byte & 0x80U) == 0) {
      field.state = Field::COMPLETE;
      return field;
    }
  }
  field.state = Field::MALFORMED;
  return field;
}

} // namespace mqtt_frame
