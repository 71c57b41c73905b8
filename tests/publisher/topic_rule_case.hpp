// A topic name and what check_topic_name must make of it, for the tables of
// topic_name_test.cpp and topic_characters_test.cpp.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "named_rows.hpp"
#include "publisher.hpp"

namespace topic_rules {

using named_rows::PrintTo;

struct TopicRuleCase {
  const char* name;
  std::string_view topic; // may hold a NUL, which no command line can
  TopicRule rule;
  std::int32_t at;             // the first breaking byte, counted from 1; 0 for none
  std::uint32_t character = 0; // the character there, for the character rules
};

// The rule and the byte it is broken at, that byte itself, and for the
// character rules the character that starts there.
inline void expect_topic_check(const TopicRuleCase& c) {
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(c.topic.data()), c.topic.size());
  const TopicCheck check = check_topic_name(bytes);
  EXPECT_EQ(check.rule, c.rule);
  EXPECT_EQ(check.at, c.at);
  if (c.at > 0) {
    EXPECT_EQ(check.byte, bytes[static_cast<std::size_t>(c.at - 1)]);
  }
  if (c.rule == TOPIC_CONTROL || c.rule == TOPIC_NONCHARACTER) {
    EXPECT_EQ(check.character, c.character);
  }
}

} // namespace topic_rules
