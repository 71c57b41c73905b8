// The topic-name rules on characters that are well-formed UTF-8: no
// control character, no non-character, no '$' first; each with the
// character and the first byte of its sequence, and the edges of each
// range.
#include <gtest/gtest.h>

#include <string_view>

#include "named_rows.hpp"
#include "publisher.hpp"

namespace {

using named_rows::PrintTo;

struct CharacterCase {
  const char* name;
  std::string_view topic;
  TopicRule rule;
  std::int32_t at;
  std::uint32_t character; // checked for the character rules only
};

class TopicCharacter : public testing::TestWithParam<CharacterCase> {};

TEST_P(TopicCharacter, BreaksTheRuleAtTheByte) {
  const CharacterCase& c = GetParam();
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(c.topic.data()), c.topic.size());
  const TopicCheck check = check_topic_name(bytes);
  EXPECT_EQ(check.rule, c.rule);
  EXPECT_EQ(check.at, c.at);
  if (c.rule == TOPIC_CONTROL || c.rule == TOPIC_NONCHARACTER) {
    EXPECT_EQ(check.character, c.character);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Characters, TopicCharacter,
    testing::Values(CharacterCase{"u0001", "a\x01", TOPIC_CONTROL, 2, 0x01},
                    CharacterCase{"tab", "a\tb", TOPIC_CONTROL, 2, 0x09},
                    CharacterCase{"carriage_return_at_end", "cmd\r", TOPIC_CONTROL, 4, 0x0D},
                    CharacterCase{"u001f", "\x1F", TOPIC_CONTROL, 1, 0x1F},
                    CharacterCase{"blank_is_fine", "a b", TOPIC_VALID, 0, 0},
                    CharacterCase{"tilde_is_fine", "~", TOPIC_VALID, 0, 0},
                    CharacterCase{"u007f", "ab\x7F", TOPIC_CONTROL, 3, 0x7F},
                    CharacterCase{"u0080", "a\xC2\x80", TOPIC_CONTROL, 2, 0x80},
                    CharacterCase{"u009f", "\xC2\x9F", TOPIC_CONTROL, 1, 0x9F},
                    CharacterCase{"u00a0_is_fine", "\xC2\xA0", TOPIC_VALID, 0, 0},
                    CharacterCase{"ufdcf_is_fine", "\xEF\xB7\x8F", TOPIC_VALID, 0, 0},
                    CharacterCase{"ufdd0", "x\xEF\xB7\x90", TOPIC_NONCHARACTER, 2, 0xFDD0},
                    CharacterCase{"ufdef", "\xEF\xB7\xAF", TOPIC_NONCHARACTER, 1, 0xFDEF},
                    CharacterCase{"ufdf0_is_fine", "\xEF\xB7\xB0", TOPIC_VALID, 0, 0},
                    CharacterCase{"ufffd_is_fine", "\xEF\xBF\xBD", TOPIC_VALID, 0, 0},
                    CharacterCase{"ufffe", "\xEF\xBF\xBE", TOPIC_NONCHARACTER, 1, 0xFFFE},
                    CharacterCase{"uffff", "ab\xEF\xBF\xBF", TOPIC_NONCHARACTER, 3, 0xFFFF},
                    CharacterCase{"u1fffe", "\xF0\x9F\xBF\xBE", TOPIC_NONCHARACTER, 1, 0x1FFFE},
                    CharacterCase{"u10ffff", "\xF4\x8F\xBF\xBF", TOPIC_NONCHARACTER, 1, 0x10FFFF},
                    CharacterCase{"u10fffd_is_fine", "\xF4\x8F\xBF\xBD", TOPIC_VALID, 0, 0},
                    CharacterCase{"dollar_first", "$SYS/x", TOPIC_RESERVED, 1, 0},
                    CharacterCase{"dollar_alone", "$", TOPIC_RESERVED, 1, 0},
                    CharacterCase{"dollar_later_is_fine", "a/$b", TOPIC_VALID, 0, 0},
                    // The first breaking byte decides, whichever rule it breaks.
                    CharacterCase{"wildcard_before_control", "+\r", TOPIC_WILDCARD, 1, 0},
                    CharacterCase{"control_before_wildcard", "\r+", TOPIC_CONTROL, 1, 0x0D},
                    CharacterCase{"bad_byte_before_control", "\xFF\r", TOPIC_NOT_UTF8, 1, 0}),
    named_rows::row_name);

} // namespace
