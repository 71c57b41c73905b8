// The report lines and the topic matching, called directly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "iso_time.hpp"
#include "monitor.hpp"
#include "named_rows.hpp"

namespace {

using named_rows::PrintTo;

using Bytes = std::vector<std::uint8_t>;
struct LineCase {
  const char* name;
  std::int32_t row;
  Bytes payload;
  const char* line;
};

class ReportLines : public testing::TestWithParam<LineCase> {};

TEST_P(ReportLines, AreExact) {
  const LineCase& c = GetParam();
  std::array<char, REPORT_LINE_SIZE> line{};
  const std::int32_t length =
      format_report(c.row, c.payload.data(), static_cast<std::int32_t>(c.payload.size()), line);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::string(line.data(), static_cast<std::size_t>(length)), c.line);
}

// The first six bytes print as "a 0 ff 12 34 56": lower-case hex without leading zeros.
const Bytes HEAD{0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56};

// Appends the last three bytes to a copy of HEAD. Light and temperature read the final two as one
// number, low byte first: 0x2C, 0x01 is 0x012C, or 300. The IO layout takes the same two places as
// separate values, number and then state.
Bytes report(std::uint8_t status, std::uint8_t low, std::uint8_t high) {
  Bytes payload = HEAD;
  payload.insert(payload.end(), {status, low, high});
  return payload;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ReportLines,
    testing::Values(
        LineCase{"light_example", LIGHT_ROW, report(0x01, 0x2C, 0x01),
                 "Rx Mac: a 0 ff 12 34 56 Status: 1, Light value: 300\n"},
        LineCase{"temperature_example", TEMPERATURE_ROW, report(0x00, 0xD3, 0x04),
                 "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: 235\n"},
        LineCase{"io_example", IO_ROW, report(0x02, 0x03, 0x01),
                 "Rx Mac: a 0 ff 12 34 56 Status: 2 , IO Number: 3 , IO State: 1\n"},
        LineCase{"status_ff_is_unsigned", LIGHT_ROW, report(0xFF, 0xFF, 0xFF),
                 "Rx Mac: a 0 ff 12 34 56 Status: 255, Light value: 65535\n"},
        LineCase{"light_zero", LIGHT_ROW, report(0x00, 0x00, 0x00),
                 "Rx Mac: a 0 ff 12 34 56 Status: 0, Light value: 0\n"},
        LineCase{"light_low_byte_first", LIGHT_ROW, report(0x00, 0x01, 0x00),
                 "Rx Mac: a 0 ff 12 34 56 Status: 0, Light value: 1\n"},
        LineCase{"temperature_lowest", TEMPERATURE_ROW, report(0x00, 0x00, 0x00),
                 "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: -1000\n"},
        LineCase{"temperature_minus_one", TEMPERATURE_ROW, report(0x00, 0xE7, 0x03),
                 "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: -1\n"},
        LineCase{"temperature_zero", TEMPERATURE_ROW, report(0x00, 0xE8, 0x03),
                 "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: 0\n"},
        LineCase{"temperature_highest", TEMPERATURE_ROW, report(0x00, 0xFF, 0xFF),
                 "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: 64535\n"},
        LineCase{"io_highest", IO_ROW, report(0xFF, 0xFF, 0xFF),
                 "Rx Mac: a 0 ff 12 34 56 Status: 255 , IO Number: 255 , IO State: 255\n"},
        LineCase{"mac_without_leading_zeros", LIGHT_ROW,
                 Bytes{0x01, 0x10, 0x0F, 0xF0, 0x00, 0xAB, 0x07, 0x00, 0x01},
                 "Rx Mac: 1 10 f f0 0 ab Status: 7, Light value: 256\n"},
        LineCase{"longest_line_fits", IO_ROW,
                 Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                 "Rx Mac: ff ff ff ff ff ff Status: 255 , IO Number: 255 , IO State: 255\n"},
        LineCase{"longer_payload_same_line", TEMPERATURE_ROW,
                 Bytes{0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x00, 0xD3, 0x04, 0x99, 0x98, 0x97},
                 "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: 235\n"}),
    named_rows::row_name);

// A payload shorter than a report's nine bytes yields no line; the payload
// lies in an allocation of exactly its own size, so a read beyond it shows
// under AddressSanitizer.
TEST(ReportLines, ShortPayloadGivesNoLine) {
  for (const std::int32_t row : {LIGHT_ROW, TEMPERATURE_ROW, IO_ROW}) {
    for (std::size_t size = 0; size < 9; ++size) {
      const Bytes exact(size, 0x01);
      std::array<char, REPORT_LINE_SIZE> line{};
      EXPECT_EQ(format_report(row, size == 0 ? nullptr : exact.data(),
                              static_cast<std::int32_t>(size), line),
                -1)
          << size;
    }
  }
}

struct TopicCase {
  const char* name;
  std::string topic;
  std::int32_t searched; // bytes of the topic that count; -1: all
  // Index of the expected filter, or -1 when none matches.
  std::int32_t row;
};

class TopicMatching : public testing::TestWithParam<TopicCase> {};

TEST_P(TopicMatching, TakesTheFirstFilterInsideTheTopic) {
  const TopicCase& c = GetParam();
  // Exactly as long as the topic, so a search past it shows under ASan.
  const Bytes topic(c.topic.begin(), c.topic.end());
  // A count of 0 or more is passed as it stands, so it must not exceed the topic's size.
  const auto length = c.searched < 0 ? static_cast<std::int32_t>(topic.size()) : c.searched;
  EXPECT_EQ(find_report_topic(topic.data(), length), c.row);
}

// The rows in the order of the subscriptions: LIGHT, TEMPERATURE, IO.
constexpr std::int32_t LIGHT = 0;
constexpr std::int32_t TEMPERATURE = 1;
constexpr std::int32_t IO = 2;

// Matching is a case-sensitive byte search that ignores topic levels, so "x546C..." still matches.
// In first_row_wins the IO filter starts at byte 0 and LIGHT at byte 19, yet row 0 is expected. In
// beyond_topic_length the filter takes 22 bytes and only 21 count, though the last one is there in
// memory.
INSTANTIATE_TEST_SUITE_P(
    Topics, TopicMatching,
    testing::Values(TopicCase{"light", "546C0E83455C/LIGHT/RES", -1, LIGHT},
                    TopicCase{"temperature", "546C0E83455C/TEMPERATURE/RES", -1, TEMPERATURE},
                    TopicCase{"io", "546C0E83455C/IO/RES", -1, IO},
                    TopicCase{"inside_a_longer_topic", "site/546C0E83455C/IO/RES/copy", -1, IO},
                    TopicCase{"at_the_end", "x546C0E83455C/TEMPERATURE/RES", -1, TEMPERATURE},
                    // Both filters occur: the table's order decides, not the position.
                    TopicCase{"first_row_wins", "546C0E83455C/IO/RES546C0E83455C/LIGHT/RES", -1,
                              LIGHT},
                    TopicCase{"none", "546C0E83455C/LIGHT/REQ", -1, -1},
                    TopicCase{"case_matters", "546c0e83455c/LIGHT/RES", -1, -1},
                    TopicCase{"other_gateway", "546C0E83455D/LIGHT/RES", -1, -1},
                    TopicCase{"one_byte_short", "546C0E83455C/LIGHT/RE", -1, -1},
                    // The filter lies beyond the counted bytes: not seen.
                    TopicCase{"beyond_topic_length", "546C0E83455C/LIGHT/RES/", 21, -1},
                    TopicCase{"empty", "", -1, -1}),
    named_rows::row_name);

} // namespace

// The JSON lines.
namespace {

struct JsonCase {
  const char* name;
  std::int32_t row;
  Bytes payload;
  const char* after_time; // the line after {"time":"…",
};

class JsonLines : public testing::TestWithParam<JsonCase> {};

// The line apart from its time is exact; its time is the clock's while it
// was made.
TEST_P(JsonLines, AreExactWithTheTimeOfTheirMaking) {
  const JsonCase& c = GetParam();
  std::array<char, REPORT_LINE_SIZE> line{};
  const std::int64_t before = wall_clock_ms();
  const std::int32_t length = format_json_report(
      c.row, c.payload.data(), static_cast<std::int32_t>(c.payload.size()), wall_clock_ms(), line);
  const std::int64_t after = wall_clock_ms();
  ASSERT_GT(length, 0);
  const std::string text(line.data(), static_cast<std::size_t>(length));
  const std::string head = "{\"time\":\"";
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  ASSERT_GE(text.size(), head.size() + ISO_TIME_LENGTH + 2);
  const std::int64_t time = parse_iso_time(text.substr(head.size(), ISO_TIME_LENGTH));
  EXPECT_GE(time, before) << text;
  EXPECT_LE(time, after) << text;
  EXPECT_EQ(text.substr(head.size() + ISO_TIME_LENGTH), c.after_time);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, JsonLines,
    testing::Values(
        JsonCase{"light_example", LIGHT, report(0x01, 0x2C, 0x01),
                 "\",\"gateway\":\"546C0E83455C\",\"node\":\"0a00ff123456\",\"kind\":\"light\","
                 "\"status\":1,\"light\":300}\n"},
        JsonCase{"temperature_example", TEMPERATURE, report(0x00, 0xD3, 0x04),
                 "\",\"gateway\":\"546C0E83455C\",\"node\":\"0a00ff123456\",\"kind\":"
                 "\"temperature\",\"status\":0,\"temperature\":235}\n"},
        JsonCase{"io_example", IO, report(0x02, 0x03, 0x01),
                 "\",\"gateway\":\"546C0E83455C\",\"node\":\"0a00ff123456\",\"kind\":\"io\","
                 "\"status\":2,\"io_number\":3,\"io_state\":1}\n"},
        JsonCase{"status_ff_is_unsigned", LIGHT, report(0xFF, 0xFF, 0xFF),
                 "\",\"gateway\":\"546C0E83455C\",\"node\":\"0a00ff123456\",\"kind\":\"light\","
                 "\"status\":255,\"light\":65535}\n"},
        JsonCase{"light_low_byte_first", LIGHT, report(0x00, 0x01, 0x00),
                 "\",\"gateway\":\"546C0E83455C\",\"node\":\"0a00ff123456\",\"kind\":\"light\","
                 "\"status\":0,\"light\":1}\n"},
        JsonCase{"temperature_lowest", TEMPERATURE, report(0x00, 0x00, 0x00),
                 "\",\"gateway\":\"546C0E83455C\",\"node\":\"0a00ff123456\",\"kind\":"
                 "\"temperature\",\"status\":0,\"temperature\":-1000}\n"},
        JsonCase{"temperature_minus_one", TEMPERATURE, report(0x00, 0xE7, 0x03),
                 "\",\"gateway\":\"546C0E83455C\",\"node\":\"0a00ff123456\",\"kind\":"
                 "\"temperature\",\"status\":0,\"temperature\":-1}\n"},
        JsonCase{"temperature_zero", TEMPERATURE, report(0x00, 0xE8, 0x03),
                 "\",\"gateway\":\"546C0E83455C\",\"node\":\"0a00ff123456\",\"kind\":"
                 "\"temperature\",\"status\":0,\"temperature\":0}\n"},
        JsonCase{"temperature_highest", TEMPERATURE, report(0x00, 0xFF, 0xFF),
                 "\",\"gateway\":\"546C0E83455C\",\"node\":\"0a00ff123456\",\"kind\":"
                 "\"temperature\",\"status\":0,\"temperature\":64535}\n"},
        JsonCase{"io_highest", IO, report(0xFF, 0xFF, 0xFF),
                 "\",\"gateway\":\"546C0E83455C\",\"node\":\"0a00ff123456\",\"kind\":\"io\","
                 "\"status\":255,\"io_number\":255,\"io_state\":255}\n"},
        JsonCase{"node_keeps_leading_zeros", LIGHT,
                 Bytes{0x01, 0x10, 0x0F, 0xF0, 0x00, 0xAB, 0x07, 0x00, 0x01},
                 "\",\"gateway\":\"546C0E83455C\",\"node\":\"01100ff000ab\",\"kind\":\"light\","
                 "\"status\":7,\"light\":256}\n"},
        JsonCase{"longer_payload_same_line", TEMPERATURE,
                 Bytes{0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x00, 0xD3, 0x04, 0x99, 0x98, 0x97},
                 "\",\"gateway\":\"546C0E83455C\",\"node\":\"0a00ff123456\",\"kind\":"
                 "\"temperature\",\"status\":0,\"temperature\":235}\n"}),
    named_rows::row_name);

TEST(JsonLines, ShortPayloadGivesNoLine) {
  for (const std::int32_t row : {LIGHT, TEMPERATURE, IO}) {
    for (std::size_t size = 0; size < 9; ++size) {
      const Bytes exact(size, 0x01);
      std::array<char, REPORT_LINE_SIZE> line{};
      const std::uint8_t* payload = size == 0 ? nullptr : exact.data();
      const auto length = static_cast<std::int32_t>(size);
      EXPECT_EQ(format_json_report(row, payload, length, 0, line), -1) << row << " " << size;
      EXPECT_EQ(format_timed_report(row, payload, length, 0, line), -1) << row << " " << size;
    }
  }
}

// The gateway is the run's, upper case as given, and a string field is
// escaped by JSON's rules whatever it holds.
TEST(JsonLines, CarryTheRunsGatewayEscaped) {
  const std::array<std::pair<const char*, const char*>, 3> gateways{{
      {"0123456789AB", "\"0123456789AB\""},
      {"a\"b\\c\nd\x01"
       "efgh",
       "\"a\\\"b\\\\c\\u000ad\\u0001efgh\""},
      {"\x1f\t\r\b\f       ", "\"\\u001f\\u0009\\u000d\\u0008\\u000c       \""},
  }};
  for (const auto& [gateway, json] : gateways) {
    set_report_gateway(gateway);
    std::array<char, REPORT_LINE_SIZE> line{};
    const Bytes payload = report(0x01, 0x2C, 0x01);
    const std::int32_t length = format_json_report(LIGHT, payload.data(), 9, 0, line);
    set_report_gateway(GATEWAY_ADDRESS);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(line.data(), static_cast<std::size_t>(length)),
              std::string("{\"time\":\"1970-01-01T00:00:00.000Z\",\"gateway\":") + json +
                  ",\"node\":\"0a00ff123456\",\"kind\":\"light\",\"status\":1,\"light\":300}\n");
  }
}

struct TimeCase {
  const char* name;
  std::int64_t unix_ms;
  const char* text;
};

class IsoTimes : public testing::TestWithParam<TimeCase> {};

// Read from the head of the timed line, the example light report after it.
TEST_P(IsoTimes, AreUtcToTheMillisecond) {
  std::array<char, REPORT_LINE_SIZE> line{};
  const Bytes payload = report(0x01, 0x2C, 0x01);
  const std::int32_t length =
      format_timed_report(LIGHT, payload.data(), 9, GetParam().unix_ms, line);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::string(line.data(), static_cast<std::size_t>(length)),
            std::string(GetParam().text) +
                " Rx Mac: a 0 ff 12 34 56 Status: 1, Light value: 300\n");
}

INSTANTIATE_TEST_SUITE_P(
    Edges, IsoTimes,
    testing::Values(TimeCase{"epoch", 0, "1970-01-01T00:00:00.000Z"},
                    TimeCase{"last_millisecond_of_1999", 946684799999, "1999-12-31T23:59:59.999Z"},
                    TimeCase{"leap_day_2024", 1709208000001, "2024-02-29T12:00:00.001Z"},
                    TimeCase{"issue_example", 1798869315123, "2027-01-02T05:55:15.123Z"},
                    TimeCase{"padded_fields", 1780794069050, "2026-06-07T01:01:09.050Z"}),
    named_rows::row_name);

struct StartUpCase {
  const char* name;
  const char* event;
  const char* field;
  std::int32_t value;
  const char* line;
};

class JsonEvents : public testing::TestWithParam<StartUpCase> {};

TEST_P(JsonEvents, AreExact) {
  const StartUpCase& c = GetParam();
  std::array<char, REPORT_LINE_SIZE> line{};
  const std::int32_t length = format_json_event(c.event, c.field, c.value, 1798869315123, line);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::string(line.data(), static_cast<std::size_t>(length)), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, JsonEvents,
    testing::Values(StartUpCase{"refused", "refused", "return_code", 5,
                                "{\"time\":\"2027-01-02T05:55:15.123Z\",\"event\":\"refused\","
                                "\"return_code\":5}\n"},
                    StartUpCase{"subscription_refused", "subscription_refused", "granted_qos", -128,
                                "{\"time\":\"2027-01-02T05:55:15.123Z\",\"event\":"
                                "\"subscription_refused\",\"granted_qos\":-128}\n"}),
    named_rows::row_name);

TEST(TimedLines, AreTheTextLineAfterTheTimeAndABlank) {
  std::array<char, REPORT_LINE_SIZE> line{};
  const Bytes payload{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::int32_t length = format_timed_report(IO, payload.data(), 9, 1798869315123, line);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::string(line.data(), static_cast<std::size_t>(length)),
            "2027-01-02T05:55:15.123Z Rx Mac: ff ff ff ff ff ff Status: 255 , IO Number: 255 , "
            "IO State: 255\n");
}

} // namespace
