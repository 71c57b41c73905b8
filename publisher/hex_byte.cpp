// parse_hex_byte: hexadecimal text to a byte, by the rules of strtol with
// base 16 and a 32-bit long.
#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>

#include "publisher.hpp"

namespace {

// The clamps of a 32-bit strtol.
constexpr std::uint64_t POSITIVE_LIMIT = 0x7FFFFFFF;
constexpr std::uint64_t NEGATIVE_LIMIT = 0x80000000;

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::uint8_t parse_hex_byte(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  std::string_view rest(text);
  while (!rest.empty() && is_white_space(rest.front())) {
    rest.remove_prefix(1);
  }
  const bool negative = rest.starts_with('-');
  if (negative || rest.starts_with('+')) {
    rest.remove_prefix(1);
  }
  // "0x" with no digit after it reads as the digit 0 either way.
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    rest.remove_prefix(2);
  }
  // The standard library's base-16 conversion takes the digits; no digits
  // leave 0, and too many for 64 bits clamp like any past 32.
  std::uint64_t magnitude = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), magnitude, 16).ec ==
      std::errc::result_out_of_range) {
    magnitude = std::numeric_limits<std::uint64_t>::max();
  }
  // Two's complement keeps the low eight bits of the negated value.
  const std::uint64_t value = negative
                                  ? 0 - (magnitude < NEGATIVE_LIMIT ? magnitude : NEGATIVE_LIMIT)
                                  : (magnitude < POSITIVE_LIMIT ? magnitude : POSITIVE_LIMIT);
  return static_cast<std::uint8_t>(value & 0xFF);
}
