// The report lines and the topic matching, called directly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "monitor.hpp"
#include "named_rows.hpp"

namespace {

using named_rows::PrintTo;

using Bytes = std::vector<std::uint8_t>;
using Formatter = std::int32_t (*)(const std::uint8_t*, std::int32_t, ReportLine);

struct LineCase {
  const char* name;
  Formatter format;
  Bytes payload;
  const char* line;
};

class ReportLines : public testing::TestWithParam<LineCase> {};

TEST_P(ReportLines, AreExact) {
  const LineCase& c = GetParam();
  std::array<char, REPORT_LINE_SIZE> line{};
  const std::int32_t length =
      c.format(c.payload.data(), static_cast<std::int32_t>(c.payload.size()), line);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::string(line.data(), static_cast<std::size_t>(length)), c.line);
}

const Bytes HEAD{0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56};

Bytes report(std::uint8_t status, std::uint8_t low, std::uint8_t high) {
  Bytes payload = HEAD;
  payload.insert(payload.end(), {status, low, high});
  return payload;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ReportLines,
    testing::Values(
        LineCase{"light_example", format_light_report, report(0x01, 0x2C, 0x01),
                 "Rx Mac: a 0 ff 12 34 56 Status: 1, Light value: 300\n"},
        LineCase{"temperature_example", format_temperature_report, report(0x00, 0xD3, 0x04),
                 "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: 235\n"},
        LineCase{"io_example", format_io_report, report(0x02, 0x03, 0x01),
                 "Rx Mac: a 0 ff 12 34 56 Status: 2 , IO Number: 3 , IO State: 1\n"},
        LineCase{"status_ff_is_unsigned", format_light_report, report(0xFF, 0xFF, 0xFF),
                 "Rx Mac: a 0 ff 12 34 56 Status: 255, Light value: 65535\n"},
        LineCase{"light_zero", format_light_report, report(0x00, 0x00, 0x00),
                 "Rx Mac: a 0 ff 12 34 56 Status: 0, Light value: 0\n"},
        LineCase{"light_low_byte_first", format_light_report, report(0x00, 0x01, 0x00),
                 "Rx Mac: a 0 ff 12 34 56 Status: 0, Light value: 1\n"},
        LineCase{"temperature_lowest", format_temperature_report, report(0x00, 0x00, 0x00),
                 "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: -1000\n"},
        LineCase{"temperature_minus_one", format_temperature_report, report(0x00, 0xE7, 0x03),
                 "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: -1\n"},
        LineCase{"temperature_zero", format_temperature_report, report(0x00, 0xE8, 0x03),
                 "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: 0\n"},
        LineCase{"temperature_highest", format_temperature_report, report(0x00, 0xFF, 0xFF),
                 "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: 64535\n"},
        LineCase{"io_highest", format_io_report, report(0xFF, 0xFF, 0xFF),
                 "Rx Mac: a 0 ff 12 34 56 Status: 255 , IO Number: 255 , IO State: 255\n"},
        LineCase{"mac_without_leading_zeros", format_light_report,
                 Bytes{0x01, 0x10, 0x0F, 0xF0, 0x00, 0xAB, 0x07, 0x00, 0x01},
                 "Rx Mac: 1 10 f f0 0 ab Status: 7, Light value: 256\n"},
        LineCase{"longest_line_fits", format_io_report,
                 Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                 "Rx Mac: ff ff ff ff ff ff Status: 255 , IO Number: 255 , IO State: 255\n"},
        LineCase{"longer_payload_same_line", format_temperature_report,
                 Bytes{0x0A, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x00, 0xD3, 0x04, 0x99, 0x98, 0x97},
                 "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: 235\n"}),
    named_rows::row_name);

// A payload shorter than a report's nine bytes yields no line; the payload
// lies in an allocation of exactly its own size, so a read beyond it shows
// under AddressSanitizer.
TEST(ReportLines, ShortPayloadGivesNoLine) {
  for (const Formatter format :
       {format_light_report, format_temperature_report, format_io_report}) {
    for (std::size_t size = 0; size < 9; ++size) {
      const Bytes exact(size, 0x01);
      std::array<char, REPORT_LINE_SIZE> line{};
      EXPECT_EQ(format(size == 0 ? nullptr : exact.data(), static_cast<std::int32_t>(size), line),
                -1)
          << size;
    }
  }
}

struct TopicCase {
  const char* name;
  std::string topic;
  std::int32_t searched; // bytes of the topic that count; -1: all
  std::int32_t row;
};

class TopicMatching : public testing::TestWithParam<TopicCase> {};

TEST_P(TopicMatching, TakesTheFirstFilterInsideTheTopic) {
  const TopicCase& c = GetParam();
  // Exactly as long as the topic, so a search past it shows under ASan.
  const Bytes topic(c.topic.begin(), c.topic.end());
  const auto length = c.searched < 0 ? static_cast<std::int32_t>(topic.size()) : c.searched;
  EXPECT_EQ(find_report_topic(topic.data(), length), c.row);
}

// The rows in the order of the subscriptions: LIGHT, TEMPERATURE, IO.
constexpr std::int32_t LIGHT = 0;
constexpr std::int32_t TEMPERATURE = 1;
constexpr std::int32_t IO = 2;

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
