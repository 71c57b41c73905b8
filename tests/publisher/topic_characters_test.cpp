// The topic-name rules on characters that are well-formed UTF-8: no
// control character, no non-character, no '$' first; each with the
// character and the first byte of its sequence, and the edges of each
// range.
#include <gtest/gtest.h>

#include <string_view>

#include "named_rows.hpp"
#include "topic_rule_case.hpp"

namespace {

using topic_rules::TopicRuleCase;

// The fixture carries no state, so rows cannot affect one another and their order matters only to
// the reader. A new row needs a name of its own, as googletest refuses two tests of the same name
// in one suite.
class TopicCharacter : public testing::TestWithParam<TopicRuleCase> {};

TEST_P(TopicCharacter, BreaksTheRuleAtTheByte) {
  // The helper compares the character only for TOPIC_CONTROL and TOPIC_NONCHARACTER, so the
  // closing 0 of the other rows is a filler that is not checked.
  topic_rules::expect_topic_check(GetParam());
}

// Rows stand in pairs on both sides of an edge: U+001F breaks and the blank (U+0020) passes, "~"
// (U+007E) passes and U+007F breaks, U+009F breaks and U+00A0 passes. The position is where the
// character's sequence starts, not where it ends: in "x\xEF\xB7\x90" the x is byte 1, and EF B7 90
// decodes to U+FDD0 from byte 2. U+1FFFE and U+10FFFF show that the last two code points of higher
// planes count as well, while U+10FFFD just below them passes.
INSTANTIATE_TEST_SUITE_P(
    Characters, TopicCharacter,
    testing::Values(TopicRuleCase{"u0001", "a\x01", TOPIC_CONTROL, 2, 0x01},
                    TopicRuleCase{"tab", "a\tb", TOPIC_CONTROL, 2, 0x09},
                    TopicRuleCase{"carriage_return_at_end", "cmd\r", TOPIC_CONTROL, 4, 0x0D},
                    TopicRuleCase{"u001f", "\x1F", TOPIC_CONTROL, 1, 0x1F},
                    TopicRuleCase{"blank_is_fine", "a b", TOPIC_VALID, 0, 0},
                    TopicRuleCase{"tilde_is_fine", "~", TOPIC_VALID, 0, 0},
                    TopicRuleCase{"u007f", "ab\x7F", TOPIC_CONTROL, 3, 0x7F},
                    TopicRuleCase{"u0080", "a\xC2\x80", TOPIC_CONTROL, 2, 0x80},
                    TopicRuleCase{"u009f", "\xC2\x9F", TOPIC_CONTROL, 1, 0x9F},
                    TopicRuleCase{"u00a0_is_fine", "\xC2\xA0", TOPIC_VALID, 0, 0},
                    TopicRuleCase{"ufdcf_is_fine", "\xEF\xB7\x8F", TOPIC_VALID, 0, 0},
                    TopicRuleCase{"ufdd0", "x\xEF\xB7\x90", TOPIC_NONCHARACTER, 2, 0xFDD0},
                    TopicRuleCase{"ufdef", "\xEF\xB7\xAF", TOPIC_NONCHARACTER, 1, 0xFDEF},
                    TopicRuleCase{"ufdf0_is_fine", "\xEF\xB7\xB0", TOPIC_VALID, 0, 0},
                    TopicRuleCase{"ufffd_is_fine", "\xEF\xBF\xBD", TOPIC_VALID, 0, 0},
                    TopicRuleCase{"ufffe", "\xEF\xBF\xBE", TOPIC_NONCHARACTER, 1, 0xFFFE},
                    TopicRuleCase{"uffff", "ab\xEF\xBF\xBF", TOPIC_NONCHARACTER, 3, 0xFFFF},
                    TopicRuleCase{"u1fffe", "\xF0\x9F\xBF\xBE", TOPIC_NONCHARACTER, 1, 0x1FFFE},
                    TopicRuleCase{"u10ffff", "\xF4\x8F\xBF\xBF", TOPIC_NONCHARACTER, 1, 0x10FFFF},
                    TopicRuleCase{"u10fffd_is_fine", "\xF4\x8F\xBF\xBD", TOPIC_VALID, 0, 0},
                    TopicRuleCase{"dollar_first", "$SYS/x", TOPIC_RESERVED, 1, 0},
                    TopicRuleCase{"dollar_alone", "$", TOPIC_RESERVED, 1, 0},
                    TopicRuleCase{"dollar_later_is_fine", "a/$b", TOPIC_VALID, 0, 0},
                    // The first breaking byte decides, whichever rule it breaks.
                    TopicRuleCase{"wildcard_before_control", "+\r", TOPIC_WILDCARD, 1, 0},
                    TopicRuleCase{"control_before_wildcard", "\r+", TOPIC_CONTROL, 1, 0x0D},
                    TopicRuleCase{"bad_byte_before_control", "\xFF\r", TOPIC_NOT_UTF8, 1, 0}),
    named_rows::row_name);

} // namespace
