// parse_hex_byte against two models of its rules, on any text: a
// hand-written scanner with a saturating 64-bit magnitude, and the C
// library's strtol in base 16 brought down to 32 bits. The two models share
// no code, so a fault in one shows as a disagreement with the other even
// when the program's parser happens to be built like one of them.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.hpp"
#include "publisher.hpp"

namespace {

constexpr std::int64_t INT32_HIGHEST = 0x7FFFFFFF;
constexpr std::int64_t INT32_LOWEST = -0x80000000LL;
// Any magnitude above this clamps whichever the sign: counting further
// only risks overflow.
constexpr std::uint64_t MAGNITUDE_CEILING = 0x80000001ULL;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_digit_value(char c) {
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

std::uint8_t low_byte(std::int64_t value) {
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0xFFU);
}

std::uint8_t scanner_model(const char* text) {
  const char* at = text;
  while (is_blank(*at)) {
    ++at;
  }
  bool negative = false;
  if (*at == '+' || *at == '-') {
    negative = *at == '-';
    ++at;
  }
  if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
    at += 2;
  }
  std::uint64_t magnitude = 0;
  for (; hex_digit_value(*at) >= 0; ++at) {
    magnitude = magnitude * 16 + static_cast<std::uint64_t>(hex_digit_value(*at));
    if (magnitude > MAGNITUDE_CEILING) {
      magnitude = MAGNITUDE_CEILING;
    }
  }
  const auto signed_magnitude = static_cast<std::int64_t>(magnitude);
  if (negative) {
    return low_byte(signed_magnitude > -INT32_LOWEST ? INT32_LOWEST : -signed_magnitude);
  }
  return low_byte(signed_magnitude > INT32_HIGHEST ? INT32_HIGHEST : signed_magnitude);
}

// long is 64 bits on LP64 and 32 on Windows; the clamp makes both 32.
std::uint8_t strtol_model(const char* text) {
  errno = 0;
  const long value = std::strtol(text, nullptr, 16);
  std::int64_t clamped = value;
  if (clamped > INT32_HIGHEST) {
    clamped = INT32_HIGHEST;
  } else if (clamped < INT32_LOWEST) {
    clamped = INT32_LOWEST;
  }
  return low_byte(clamped);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A command-line argument ends at its first NUL, as this copy does.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::uint8_t parsed = parse_hex_byte(text.c_str());
  const std::uint8_t by_scanner = scanner_model(text.c_str());
  const std::uint8_t by_strtol = strtol_model(text.c_str());
  if (parsed != by_scanner || by_scanner != by_strtol) {
    std::fprintf(stderr, "text \"%s\": parse_hex_byte %u, scanner model %u, strtol model %u\n",
                 text.c_str(), parsed, by_scanner, by_strtol);
  }
  fuzz_check(by_scanner == by_strtol, "the two models of the hex byte rules disagree");
  fuzz_check(parsed == by_scanner, "parse_hex_byte disagrees with the models");
  return 0;
}
