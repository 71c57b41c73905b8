// parse_hex_byte: hexadecimal text to a byte, by the rules of strtol with
// base 16 and a 32-bit long.
#include "publisher.hpp"

namespace {

// The clamps of a 32-bit strtol. Digits past the ceiling change nothing,
// so the magnitude stops growing there and never overflows.
constexpr std::uint64_t POSITIVE_LIMIT = 0x7FFFFFFF;
constexpr std::uint64_t NEGATIVE_LIMIT = 0x80000000;
constexpr std::uint64_t MAGNITUDE_CEILING = 0x100000000;

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::int32_t hex_digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

} // namespace

std::uint8_t parse_hex_byte(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  const char* cursor = text;
  while (is_white_space(*cursor)) {
    ++cursor;
  }
  const bool negative = *cursor == '-';
  if (*cursor == '-' || *cursor == '+') {
    ++cursor;
  }
  // "0x" with no digit after it reads as the digit 0 either way.
  if (cursor[0] == '0' && (cursor[1] == 'x' || cursor[1] == 'X')) {
    cursor += 2;
  }
  std::uint64_t magnitude = 0;
  for (std::int32_t digit = hex_digit_value(*cursor); digit >= 0;
       digit = hex_digit_value(*++cursor)) {
    magnitude = magnitude * 16 + static_cast<std::uint64_t>(digit);
    if (magnitude > MAGNITUDE_CEILING) {
      magnitude = MAGNITUDE_CEILING;
    }
  }
  // Two's complement keeps the low eight bits of the negated value.
  const std::uint64_t value = negative
                                  ? 0 - (magnitude < NEGATIVE_LIMIT ? magnitude : NEGATIVE_LIMIT)
                                  : (magnitude < POSITIVE_LIMIT ? magnitude : POSITIVE_LIMIT);
  return static_cast<std::uint8_t>(value & 0xFF);
}
