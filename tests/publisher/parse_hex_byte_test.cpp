// Byte arguments are read as strtol reads base 16 with a 32-bit long, then
// cut to their low eight bits.
#include <gtest/gtest.h>

#include <string>

#include "publisher.hpp"

namespace {

// One row: the argument text and the byte it must give, 0 to 255. A std::string lets a row build
// its text, such as a hundred times 'f'.
struct HexCase {
  std::string text;
  int byte;
};

// GoogleTest finds this through argument-dependent lookup and calls it to show the row of a failed
// test.
void PrintTo(const HexCase& c, std::ostream* os) {
  *os << '"';
  for (const char ch : c.text) {
    // Only 0x20 to 0x7E are shown as they are; a tab comes out as \x9. The cast to unsigned char
    // keeps a negative char from being printed with sign-extended digits, and std::dec sets the
    // stream back for the decimal byte at the end.
    if (ch >= 0x20 && ch < 0x7F) {
      *os << ch;
    } else {
      *os << "\\x" << std::hex << static_cast<int>(static_cast<unsigned char>(ch)) << std::dec;
    }
  }
  *os << "\" -> " << c.byte;
}

class ParseHexByte : public testing::TestWithParam<HexCase> {};

TEST_P(ParseHexByte, GivesTheLowEightBits) {
  EXPECT_EQ(parse_hex_byte(GetParam().text.c_str()), GetParam().byte);
}

// A bare number is already hexadecimal, so "41" and "0x41" are both 65.
INSTANTIATE_TEST_SUITE_P(PlainDigits, ParseHexByte,
                         testing::Values(HexCase{"7", 7}, HexCase{"+7", 7}, HexCase{"07", 7},
                                         HexCase{"a0", 160}, HexCase{"A0", 160},
                                         HexCase{"0xa0", 160}, HexCase{"0XA0", 160},
                                         HexCase{"ff", 255}, HexCase{"fF", 255}, HexCase{"0", 0},
                                         HexCase{"-0", 0}, HexCase{"41", 65}, HexCase{"0x41", 65},
                                         HexCase{"+0x10", 16}));

// The sign counts before the cut to eight bits: -0x80 is -128, whose low byte is 128, and -ff is
// -255, which leaves 1. -7fffffff still fits a 32-bit long, so it is cut and not clamped.
INSTANTIATE_TEST_SUITE_P(ModuloAndSign, ParseHexByte,
                         testing::Values(HexCase{"100", 0}, HexCase{"1ff", 255},
                                         HexCase{"fedc", 0xdc}, HexCase{"-1", 255},
                                         HexCase{"-80", 128}, HexCase{"-0x80", 128},
                                         HexCase{"-0x1", 255}, HexCase{"-ff", 1},
                                         HexCase{" -0XfF", 1}, HexCase{"-7fffffff", 1}));

// The 32-bit clamps: each row would give another byte without its clamp.
INSTANTIATE_TEST_SUITE_P(
    Clamps, ParseHexByte,
    testing::Values(HexCase{"7ffffffe", 0xfe}, HexCase{"7fffffff", 0xff}, HexCase{"80000000", 0xff},
                    HexCase{"100000041", 0xff}, HexCase{"ffffffffff", 255},
                    // 2^64 + 0x41: past 64 bits too, still clamped.
                    HexCase{"10000000000000041", 0xff}, HexCase{"-10000000000000041", 0},
                    HexCase{std::string(100, 'f'), 255}, HexCase{"-80000000", 0},
                    HexCase{"-80000001", 0}, HexCase{"-100000041", 0}, HexCase{"-ffffffffff", 0},
                    HexCase{"-" + std::string(100, 'f'), 0},
                    // Leading zeros add nothing, however many.
                    HexCase{std::string(40, '0') + "41", 65},
                    HexCase{"-" + std::string(40, '0') + "1", 255}));

// The six blanks may lead in any mixture. A backspace is not among them, so the reading stops
// before the 7 and gives 0.
INSTANTIATE_TEST_SUITE_P(WhiteSpace, ParseHexByte,
                         testing::Values(HexCase{" 7", 7}, HexCase{"\t7", 7}, HexCase{"\n7", 7},
                                         HexCase{"\v7", 7}, HexCase{"\f7", 7}, HexCase{"\r7", 7},
                                         HexCase{" \t\n\v\f\r41", 65}, HexCase{"  -1", 255},
                                         // Only before the sign: after it, a blank ends the number.
                                         HexCase{"- 7", 0}, HexCase{"0x 7", 0}, HexCase{"   ", 0},
                                         // Not one of the six.
                                         HexCase{"\b7", 0}));

// Reading ends at the first character that cannot continue the number, and what came before it
// counts: "12zz" is 0x12, so 18. One sign and one prefix are taken; "0x0x5" ends at its second x
// and gives 0.
INSTANTIATE_TEST_SUITE_P(NoDigitsOrTrailingText, ParseHexByte,
                         testing::Values(HexCase{"", 0}, HexCase{"zz", 0}, HexCase{"g", 0},
                                         HexCase{"0x", 0}, HexCase{"0X", 0}, HexCase{"-0x", 0},
                                         HexCase{"+", 0}, HexCase{"-", 0}, HexCase{"x5", 0},
                                         HexCase{"+-7", 0}, HexCase{"--7", 0}, HexCase{"0xx1", 0},
                                         HexCase{"0x0x5", 0}, HexCase{"12zz", 18},
                                         HexCase{"12g", 18}, HexCase{"0X1g", 1}, HexCase{"7 8", 7},
                                         HexCase{"a0-1", 160}));

// strtol has no defined result for a null pointer, so parse_hex_byte must catch this before it
// reads any text.
TEST(ParseHexByteText, NullPointerGivesZero) {
  EXPECT_EQ(parse_hex_byte(nullptr), 0);
}

} // namespace
