// sensorwatch's report lines: the table of report layouts (topic, name,
// tail writer) from which the subscriptions, the topic matching and the
// dispatch follow, and the formatter and printer of each line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "mqtt.hpp"
#include "program_settings.hpp"

inline constexpr std::int32_t REPORT_SIZE = 9;
inline constexpr std::int32_t TEMPERATURE_OFFSET = 1000;

// Texts joined at compile time from the build's settings, NUL-terminated
// within `Room`; a text that does not fit stops the build (its write past
// the end is no constant).
template <std::size_t Room>
consteval std::array<char, Room> joined_text(std::initializer_list<std::string_view> parts) {
  std::array<char, Room> text{};
  std::size_t at = 0;
  for (const std::string_view part : parts) {
    for (const char c : part) {
      text[at++] = c;
    }
  }
  text[at] = '\0';
  return text;
}

// The gateway's address and a result topic's own part, such as
// "546C0E83455C" and "/LIGHT/RES".
inline constexpr std::size_t TOPIC_ROOM = 32;
inline constexpr std::array LIGHT_TOPIC_TEXT =
    joined_text<TOPIC_ROOM>({GATEWAY_ADDRESS, "/LIGHT/RES"});
inline constexpr std::array TEMPERATURE_TOPIC_TEXT =
    joined_text<TOPIC_ROOM>({GATEWAY_ADDRESS, "/TEMPERATURE/RES"});
inline constexpr std::array IO_TOPIC_TEXT = joined_text<TOPIC_ROOM>({GATEWAY_ADDRESS, "/IO/RES"});
inline constexpr const char* LIGHT_TOPIC = LIGHT_TOPIC_TEXT.data();
inline constexpr const char* TEMPERATURE_TOPIC = TEMPERATURE_TOPIC_TEXT.data();
inline constexpr const char* IO_TOPIC = IO_TOPIC_TEXT.data();

// Room for the longest line: a JSON report whose gateway text (set by
// set_report_gateway, twelve bytes) is all control characters, each
// escaped to six, comes to about 190 bytes; the text lines are at most 96
// (71, and a time of 24 and a blank before it).
inline constexpr std::int32_t REPORT_LINE_SIZE = 256;
using ReportLine = std::span<char, REPORT_LINE_SIZE>;

// Report layouts.

// Appends pieces to a report line, never past its end.
struct LineWriter {
  ReportLine line;
  std::size_t used;
};

// Writes what follows "Status: N", the part each layout has of its own.
using TailWriter = void (*)(LineWriter& writer, const std::uint8_t* payload);
void write_light_tail(LineWriter& writer, const std::uint8_t* payload);
void write_temperature_tail(LineWriter& writer, const std::uint8_t* payload);
void write_io_tail(LineWriter& writer, const std::uint8_t* payload);

// The same for a JSON line: the layout's fields after "status".
void write_light_fields(LineWriter& writer, const std::uint8_t* payload);
void write_temperature_fields(LineWriter& writer, const std::uint8_t* payload);
void write_io_fields(LineWriter& writer, const std::uint8_t* payload);

// One report layout: the topic it arrives on (subscribed to, and searched
// for inside a received topic), its name in the notice for a short report,
// its tail, its "kind" in a JSON line and that line's own fields. A row
// takes all of them, so that one left without a writer (a null pointer at
// run time) does not compile.
struct ReportLayout {
  // The texts differ in kind (a topic with slashes, one-word names), and
  // the report table's tests check each row's topic and names.
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
  consteval ReportLayout(const char* topic_filter, const char* kind_name, TailWriter tail_writer,
                         const char* json_kind_name, TailWriter json_fields_writer)
      : topic(topic_filter), kind(kind_name), tail(tail_writer), json_kind(json_kind_name),
        json_fields(json_fields_writer) {}

  const char* topic;
  const char* kind;
  TailWriter tail;
  const char* json_kind;
  TailWriter json_fields;
};

// Everything else about the layouts comes from this table: how many
// subscriptions there are and in which order, which row a received topic
// picks (the first that matches) and which printer it runs.
inline constexpr std::array REPORT_LAYOUTS{
    ReportLayout{LIGHT_TOPIC, "light", write_light_tail, "light", write_light_fields},
    ReportLayout{TEMPERATURE_TOPIC, "temperature", write_temperature_tail, "temperature",
                 write_temperature_fields},
    ReportLayout{IO_TOPIC, "IO", write_io_tail, "io", write_io_fields},
};
inline constexpr std::int32_t REPORT_TOPIC_COUNT = static_cast<std::int32_t>(REPORT_LAYOUTS.size());

// Texts compared by their characters: the build's checks below hold under
// every compiler flag, where comparing addresses might not be a constant.
consteval bool same_text(const char* a, const char* b) {
  std::size_t i = 0;
  while (a[i] != '\0' && a[i] == b[i]) {
    ++i;
  }
  return a[i] == b[i];
}

// The row whose topic is `topic`, or -1.
consteval std::int32_t report_row(const char* topic) {
  for (std::size_t row = 0; row < REPORT_LAYOUTS.size(); ++row) {
    if (same_text(REPORT_LAYOUTS[row].topic, topic)) {
      return static_cast<std::int32_t>(row);
    }
  }
  return -1;
}

// A second row with a topic already on the table could never be picked.
consteval bool report_topics_distinct() {
  for (std::size_t row = 0; row < REPORT_LAYOUTS.size(); ++row) {
    if (report_row(REPORT_LAYOUTS[row].topic) != static_cast<std::int32_t>(row)) {
      return false;
    }
  }
  return true;
}
static_assert(report_topics_distinct(), "two report layouts share a topic");

inline constexpr std::int32_t LIGHT_ROW = report_row(LIGHT_TOPIC);
inline constexpr std::int32_t TEMPERATURE_ROW = report_row(TEMPERATURE_TOPIC);
inline constexpr std::int32_t IO_ROW = report_row(IO_TOPIC);
static_assert(LIGHT_ROW >= 0 && TEMPERATURE_ROW >= 0 && IO_ROW >= 0,
              "a named report topic has no row in REPORT_LAYOUTS");

// The result topics this run subscribes to: the build's gateway's (the
// rows' topics) until set_report_gateway gives another, of twelve
// characters like the build's.
void set_report_gateway(const char* gateway);
// Row's topic as this run has it.
const char* report_topic(std::int32_t row);

// The first row whose topic (as this run has it) occurs inside the topic's `topic_length`
// bytes (and nowhere beyond them), or -1.
std::int32_t find_report_topic(const std::uint8_t* topic, std::int32_t topic_length);

// Writes row's report line, newline included, into `line` and returns its
// length; -1 when payload_length < REPORT_SIZE, without reading the payload.
// `row` is one of REPORT_LAYOUTS.
std::int32_t format_report(std::int32_t row, const std::uint8_t* payload,
                           std::int32_t payload_length, ReportLine line);

// How the report lines and the start-up lines are written: as text (the
// default), as text with the time before each report line, or as one JSON
// object a line. Set once, before the first line.
enum class ReportStyle : std::int32_t { TEXT, TIMED_TEXT, JSON };
void set_report_style(ReportStyle style);
ReportStyle report_style();

// Milliseconds since 1970-01-01T00:00:00Z by the system clock.
std::int64_t wall_clock_ms();

// Row's text line with the time and a blank before it, or its JSON line
// {"time":…,"gateway":…,"node":…,"kind":…,"status":N,…}, newline included;
// the length, or -1 as format_report.
std::int32_t format_timed_report(std::int32_t row, const std::uint8_t* payload,
                                 std::int32_t payload_length, std::int64_t unix_ms,
                                 ReportLine line);
std::int32_t format_json_report(std::int32_t row, const std::uint8_t* payload,
                                std::int32_t payload_length, std::int64_t unix_ms, ReportLine line);

// A start-up line as JSON: {"time":…,"event":EVENT,FIELD:VALUE} and the
// newline; its length. `event` and `field` are escaped as every string is.
std::int32_t format_json_event(const char* event, const char* field, std::int32_t value,
                               std::int64_t unix_ms, ReportLine line);

// Prints row's line, in the run's style, on standard output and flushes it. A short payload
// prints nothing there and one notice on standard error.
void print_report(std::int32_t row, const std::uint8_t* payload, std::int32_t payload_length);

// Decodes the PUBLISH in `buffer` and prints its report when its topic is on
// a row. Returns the row printed for, or -1 (not decodable, no row).
std::int32_t show_publish(ConstPacketView buffer);

// One notice on standard error for a PUBLISH too long for the buffer, whose
// first bytes the stream has kept at the buffer's start (STREAM_REFUSED_HEAD):
// its remaining length and, when they hold it, its topic.
void show_refused(ConstPacketView buffer, std::int32_t announced);
