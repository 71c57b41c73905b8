// The topic-name rules that a broker drops a client for: at least one
// character, no wildcard, well-formed UTF-8, no NUL; and the first byte
// that breaks one.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "named_rows.hpp"
#include "topic_rule_case.hpp"

namespace {

using topic_rules::TopicRuleCase;

// Kept apart from the character tests by suite name only; both hand the same row type to the same
// helper.
class TopicName : public testing::TestWithParam<TopicRuleCase> {};

TEST_P(TopicName, BreaksTheRuleAtTheByte) {
  // For a position of 0 the helper does not look up the breaking byte, which the "empty" row
  // relies on: its span has no byte to index.
  topic_rules::expect_topic_check(GetParam());
}

using namespace std::string_view_literals;

// A malformed sequence is reported at its lead byte, not at the byte that spoils it: in
// "a\xE2\x82Z" the Z is byte 4, yet the row expects 2. The second byte's range depends on the
// lead: E0 80 and F0 8F are overlong, ED A0 starts a surrogate, and F4 90 80 80 would be U+110000,
// one past the last code point. The NUL rows need the sv suffix, which keeps the literal's full
// length; as plain literals they would end at the NUL, leaving "a" and an empty topic. Rows leave
// out the character, which defaults to 0 and is not compared for the rules used here.
INSTANTIATE_TEST_SUITE_P(
    Topics, TopicName,
    testing::Values(
        TopicRuleCase{"plain", "546C0E83455C/LIGHT/REQ", TOPIC_VALID, 0},
        TopicRuleCase{"one_character", "t", TOPIC_VALID, 0},
        TopicRuleCase{"slash_alone", "/", TOPIC_VALID, 0},
        TopicRuleCase{"two_byte_utf8", "t/\xC3\xA9", TOPIC_VALID, 0},
        TopicRuleCase{"three_byte_utf8", "\xE2\x82\xAC", TOPIC_VALID, 0},
        TopicRuleCase{"four_byte_utf8", "\xF0\x9F\x98\x80", TOPIC_VALID, 0},
        TopicRuleCase{"highest_character", "\xF4\x8F\xBF\xBD", TOPIC_VALID, 0},
        TopicRuleCase{"empty", "", TOPIC_EMPTY, 0},
        TopicRuleCase{"plus_alone", "+", TOPIC_WILDCARD, 1},
        TopicRuleCase{"hash_alone", "#", TOPIC_WILDCARD, 1},
        TopicRuleCase{"plus_level", "a/+/b", TOPIC_WILDCARD, 3},
        TopicRuleCase{"hash_at_end", "a/b#", TOPIC_WILDCARD, 4},
        TopicRuleCase{"ff_fe", "\xFF\xFE", TOPIC_NOT_UTF8, 1},
        TopicRuleCase{"latin1_e_acute", "t/\xE9", TOPIC_NOT_UTF8, 3},
        TopicRuleCase{"lone_continuation", "a\x80", TOPIC_NOT_UTF8, 2},
        TopicRuleCase{"cut_sequence", "a\xE2\x82", TOPIC_NOT_UTF8, 2},
        TopicRuleCase{"third_byte_not_continuation", "a\xE2\x82Z", TOPIC_NOT_UTF8, 2},
        TopicRuleCase{"fourth_byte_not_continuation", "\xF0\x9F\x98Z", TOPIC_NOT_UTF8, 1},
        TopicRuleCase{"overlong_nul", "\xC0\x80", TOPIC_NOT_UTF8, 1},
        TopicRuleCase{"overlong_three_bytes", "\xE0\x80\xAF", TOPIC_NOT_UTF8, 1},
        TopicRuleCase{"surrogate", "\xED\xA0\x80", TOPIC_NOT_UTF8, 1},
        TopicRuleCase{"above_10ffff", "\xF4\x90\x80\x80", TOPIC_NOT_UTF8, 1},
        // Each bound of the well-formed sequences, from both sides.
        TopicRuleCase{"lowest_two_byte_lead", "\xC2\xA0", TOPIC_VALID, 0},
        TopicRuleCase{"overlong_lead_c1", "\xC1\xBF", TOPIC_NOT_UTF8, 1},
        TopicRuleCase{"highest_two_byte", "\xDF\xBF", TOPIC_VALID, 0},
        TopicRuleCase{"second_byte_above_bf", "a\xC3\xC0", TOPIC_NOT_UTF8, 2},
        TopicRuleCase{"third_byte_above_bf", "\xE2\x82\xC0", TOPIC_NOT_UTF8, 1},
        TopicRuleCase{"fourth_byte_above_bf", "\xF0\x9F\x98\xC0", TOPIC_NOT_UTF8, 1},
        TopicRuleCase{"lowest_four_byte", "\xF0\x90\x80\x80", TOPIC_VALID, 0},
        TopicRuleCase{"overlong_four_bytes", "\xF0\x8F\xBF\xBF", TOPIC_NOT_UTF8, 1},
        TopicRuleCase{"overlong_four_bytes_lowest", "\xF0\x80\x80\x80", TOPIC_NOT_UTF8, 1},
        TopicRuleCase{"lead_f5", "\xF5\x80\x80\x80", TOPIC_NOT_UTF8, 1},
        TopicRuleCase{"lead_f7", "x\xF7\xBF\xBF\xBF", TOPIC_NOT_UTF8, 2},
        TopicRuleCase{"nul_inside", "a\0b"sv, TOPIC_HOLDS_NUL, 2},
        TopicRuleCase{"nul_alone", "\0"sv, TOPIC_HOLDS_NUL, 1},
        // The first breaking byte decides, whichever rule it breaks.
        TopicRuleCase{"wildcard_before_bad_byte", "+\xFF", TOPIC_WILDCARD, 1},
        TopicRuleCase{"bad_byte_before_wildcard", "\xFF+", TOPIC_NOT_UTF8, 1}),
    named_rows::row_name);

} // namespace
