// The report layouts' console lines, each the shared head and the tail its
// row of REPORT_LAYOUTS names. Payload fields are little-endian; the six
// address bytes print in lower-case hexadecimal without leading zeros,
// every number else in plain decimal.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "monitor.hpp"

namespace {

// Turns a PUBLISH into one console line: show_publish decodes it, find_report_topic picks the row,
// and print_report has format_report fill an array on the stack that goes to write_output in a
// single call. The row's tail function carries on in the same LineWriter where the shared head
// stopped. A PUBLISH too long for the buffer comes in through show_refused instead and ends in a
// notice only. Nothing is kept between calls.
constexpr std::size_t MAC_SIZE = 6;
constexpr std::size_t STATUS_OFFSET = 6;
// The value takes bytes 7 and 8, so payload[8] is the last byte read, which a REPORT_SIZE of 9
// just covers.
constexpr std::size_t VALUE_OFFSET = 7;

constexpr std::uint8_t FIRST_PRINTABLE = 0x20;
constexpr std::uint8_t LAST_PRINTABLE = 0x7E;
// A topic byte as the notice shows it: itself, or \xHH.
constexpr std::size_t ESCAPED_BYTE_SIZE = 4;
using TopicText = std::array<char, PACKET_BUFFER_SIZE * ESCAPED_BYTE_SIZE + 1>;

void put_text(LineWriter& writer, std::string_view text) {
  for (const char c : text) {
    // At the line's end further characters are dropped and used stays at the size, so the length
    // format_report returns never exceeds the line.
    if (writer.used < writer.line.size()) { // GCOVR_EXCL_BR_LINE: the longest line is 71 bytes
      writer.line[writer.used++] = c;
    }
  }
}

void put_number(LineWriter& writer, std::int32_t value, int base) {
  // Twelve characters hold the longest decimal, "-2147483648" (11), and any hexadecimal value;
  // base 2 would not fit. to_chars writes no NUL, so the length comes from result.ptr.
  std::array<char, 12> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value, base);
  put_text(writer,
           std::string_view(digits.data(), static_cast<std::size_t>(result.ptr - digits.data())));
}

// `value` in decimal with leading zeros to `width` digits; the two are
// told apart by their names.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void put_padded(LineWriter& writer, std::int32_t value, std::int32_t width) {
  for (std::int32_t scale = 10; width > 1; --width, scale *= 10) {
    if (value < scale) {
      put_text(writer, "0");
    }
  }
  put_number(writer, value, 10);
}

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

// A JSON string: the quote, the backslash and every control character
// escaped, so that no text the run was given can break the line or the
// object.
void put_json_string(LineWriter& writer, std::string_view text) {
  put_text(writer, "\"");
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (c == '"' || c == '\\') {
      const std::array<char, 2> escaped{'\\', c};
      put_text(writer, std::string_view(escaped.data(), escaped.size()));
    } else if (byte < FIRST_PRINTABLE) {
      const std::array<char, 6> escaped{
          '\\', 'u', '0', '0', HEX_DIGITS[byte >> 4], HEX_DIGITS[byte & 0xF]};
      put_text(writer, std::string_view(escaped.data(), escaped.size()));
    } else {
      put_text(writer, std::string_view(&c, 1));
    }
  }
  put_text(writer, "\"");
}

// ,"name": before a field's value; the first field goes without the comma.
void put_json_name(LineWriter& writer, std::string_view name) {
  if (writer.used > 1) {
    put_text(writer, ",");
  }
  put_json_string(writer, name);
  put_text(writer, ":");
}

void put_json_number(LineWriter& writer, std::string_view name, std::int32_t value) {
  put_json_name(writer, name);
  put_number(writer, value, 10);
}

// A field's name and its text, told apart by their names.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void put_json_text(LineWriter& writer, std::string_view name, std::string_view value) {
  put_json_name(writer, name);
  put_json_string(writer, value);
}

// "2027-01-02T05:55:15.123Z": UTC, to the millisecond.
void put_iso_time(LineWriter& writer, std::int64_t unix_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> time{milliseconds{unix_ms}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  put_padded(writer, static_cast<int>(date.year()), 4);
  put_text(writer, "-");
  put_padded(writer, static_cast<std::int32_t>(static_cast<unsigned>(date.month())), 2);
  put_text(writer, "-");
  put_padded(writer, static_cast<std::int32_t>(static_cast<unsigned>(date.day())), 2);
  put_text(writer, "T");
  put_padded(writer, static_cast<std::int32_t>(clock.hours().count()), 2);
  put_text(writer, ":");
  put_padded(writer, static_cast<std::int32_t>(clock.minutes().count()), 2);
  put_text(writer, ":");
  put_padded(writer, static_cast<std::int32_t>(clock.seconds().count()), 2);
  put_text(writer, ".");
  put_padded(writer, static_cast<std::int32_t>(clock.subseconds().count()), 3);
  put_text(writer, "Z");
}

// {"time":"…" of every JSON line. The time is digits and punctuation,
// nothing to escape.
void open_json_line(LineWriter& writer, std::int64_t unix_ms) {
  put_text(writer, "{");
  put_json_name(writer, "time");
  put_text(writer, "\"");
  put_iso_time(writer, unix_ms);
  put_text(writer, "\"");
}

std::int32_t close_json_line(LineWriter& writer) {
  put_text(writer, "}\n");
  return static_cast<std::int32_t>(writer.used);
}

std::int32_t little_endian_u16(const std::uint8_t* at) {
  // Low byte first: 0x2C 0x01 gives 44 + 1 * 256 = 300. The result is 0 to 65535, never negative.
  return at[0] + at[1] * 256;
}

bool topic_contains(const std::uint8_t* topic, std::size_t topic_length, const char* filter) {
  const std::size_t filter_length = std::strlen(filter);
  // Adding on the left keeps the unsigned arithmetic from wrapping: a filter longer than the topic
  // simply ends the loop at once.
  for (std::size_t start = 0; start + filter_length <= topic_length; ++start) {
    if (std::memcmp(topic + start, filter, filter_length) == 0) {
      return true;
    }
  }
  return false;
}

// The topic as text for a person: printable ASCII as it is, every other
// byte (and the quote and backslash) as \xHH, so that no byte a broker
// sends can steer a terminal.
void escape_topic(const std::uint8_t* topic, std::int32_t length, TopicText& text) {
  std::size_t used = 0;
  for (std::int32_t i = 0; i < length; ++i) {
    const std::uint8_t byte = topic[i];
    if (byte >= FIRST_PRINTABLE && byte <= LAST_PRINTABLE && byte != '"' && byte != '\\') {
      text[used++] = static_cast<char>(byte);
    } else {
      // The size of 5 leaves room for snprintf's NUL, which the next byte overwrites; after a
      // full-length topic it lands on the extra character of TopicText.
      std::snprintf(text.data() + used, ESCAPED_BYTE_SIZE + 1, "\\x%02X", byte);
      used += ESCAPED_BYTE_SIZE;
    }
  }
  text[used] = '\0';
}

// The row is not checked here, and -1 would become a huge index, so callers rule it out first.
const ReportLayout& layout_of(std::int32_t row) {
  return REPORT_LAYOUTS[static_cast<std::size_t>(row)];
}

// Every result topic starts with the gateway's address, which is all that
// -g changes of them.
constexpr std::size_t GATEWAY_LENGTH = std::string_view(GATEWAY_ADDRESS).size();
using TopicRow = std::array<char, TOPIC_ROOM>;

consteval std::array<TopicRow, REPORT_LAYOUTS.size()> build_topics() {
  std::array<TopicRow, REPORT_LAYOUTS.size()> topics{};
  for (std::size_t row = 0; row < REPORT_LAYOUTS.size(); ++row) {
    const std::string_view topic(REPORT_LAYOUTS[row].topic);
    for (std::size_t i = 0; i < topic.size(); ++i) {
      topics[row][i] = topic[i];
    }
  }
  return topics;
}

consteval bool topics_start_with_gateway() {
  for (const ReportLayout& row : REPORT_LAYOUTS) {
    if (std::string_view(row.topic).substr(0, GATEWAY_LENGTH) != GATEWAY_ADDRESS) {
      return false;
    }
  }
  return true;
}
static_assert(topics_start_with_gateway(), "a report topic does not start with the gateway");

// The topics this run subscribes to and matches. constinit: the build's
// until set_report_gateway, with nothing run before main.
constinit std::array<TopicRow, REPORT_LAYOUTS.size()> run_topics = // NOLINT(cert-err58-cpp)
    build_topics();

constinit ReportStyle run_style = ReportStyle::TEXT;

// "Rx Mac: a 0 ff 12 34 56 Status: 1", the layout's tail and the newline.
void write_text_report(LineWriter& writer, std::int32_t row, const std::uint8_t* payload) {
  put_text(writer, "Rx Mac: ");
  for (std::size_t i = 0; i < MAC_SIZE; ++i) {
    put_number(writer, payload[i], 16);
    put_text(writer, " ");
  }
  put_text(writer, "Status: ");
  put_number(writer, payload[STATUS_OFFSET], 10);
  layout_of(row).tail(writer, payload);
  put_text(writer, "\n");
}

// The node's address as twelve lower-case hexadecimal digits.
using NodeText = std::array<char, 2 * MAC_SIZE>;
NodeText node_text(const std::uint8_t* payload) {
  NodeText text{};
  for (std::size_t i = 0; i < MAC_SIZE; ++i) {
    // Twelve digits for six bytes: 2 * i + 1 stays below 12.
    // cppcheck-suppress containerOutOfBounds
    text[2 * i] = HEX_DIGITS[payload[i] >> 4];
    // cppcheck-suppress containerOutOfBounds
    text[2 * i + 1] = HEX_DIGITS[payload[i] & 0xF];
  }
  return text;
}

std::string_view run_gateway() {
  return {run_topics[0].data(), GATEWAY_LENGTH};
}

std::int32_t format_styled(std::int32_t row, const std::uint8_t* payload,
                           std::int32_t payload_length, ReportLine line) {
  switch (run_style) {
  case ReportStyle::TIMED_TEXT:
    return format_timed_report(row, payload, payload_length, wall_clock_ms(), line);
  case ReportStyle::JSON:
    return format_json_report(row, payload, payload_length, wall_clock_ms(), line);
  case ReportStyle::TEXT:
    break;
  }
  return format_report(row, payload, payload_length, line);
}

} // namespace

void set_report_gateway(const char* gateway) {
  if (std::strlen(gateway) != GATEWAY_LENGTH) {
    return;
  }
  for (TopicRow& topic : run_topics) {
    std::memcpy(topic.data(), gateway, GATEWAY_LENGTH);
  }
}

const char* report_topic(std::int32_t row) {
  return run_topics[static_cast<std::size_t>(row)].data();
}

void write_light_tail(LineWriter& writer, const std::uint8_t* payload) {
  put_text(writer, ", Light value: ");
  put_number(writer, little_endian_u16(payload + VALUE_OFFSET), 10);
}

void write_temperature_tail(LineWriter& writer, const std::uint8_t* payload) {
  put_text(writer, ", Temperature value: ");
  // The offset lets an unsigned field carry negative values: 1250 prints as 250, 1000 as 0 and 990
  // as -10.
  put_number(writer, little_endian_u16(payload + VALUE_OFFSET) - TEMPERATURE_OFFSET, 10);
}

// Here bytes 7 and 8 are two separate numbers, not one little-endian value.
void write_io_tail(LineWriter& writer, const std::uint8_t* payload) {
  put_text(writer, " , IO Number: ");
  put_number(writer, payload[VALUE_OFFSET], 10);
  put_text(writer, " , IO State: ");
  put_number(writer, payload[VALUE_OFFSET + 1], 10);
}

std::int32_t find_report_topic(const std::uint8_t* topic, std::int32_t topic_length) {
  if (topic == nullptr || topic_length < 0) {
    return -1;
  }
  for (std::int32_t row = 0; row < REPORT_TOPIC_COUNT; ++row) {
    if (topic_contains(topic, static_cast<std::size_t>(topic_length), report_topic(row))) {
      return row;
    }
  }
  return -1;
}

void write_light_fields(LineWriter& writer, const std::uint8_t* payload) {
  put_json_number(writer, "light", little_endian_u16(payload + VALUE_OFFSET));
}

void write_temperature_fields(LineWriter& writer, const std::uint8_t* payload) {
  put_json_number(writer, "temperature",
                  little_endian_u16(payload + VALUE_OFFSET) - TEMPERATURE_OFFSET);
}

void write_io_fields(LineWriter& writer, const std::uint8_t* payload) {
  put_json_number(writer, "io_number", payload[VALUE_OFFSET]);
  put_json_number(writer, "io_state", payload[VALUE_OFFSET + 1]);
}

void set_report_style(ReportStyle style) {
  run_style = style;
}

ReportStyle report_style() {
  return run_style;
}

std::int64_t wall_clock_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

namespace {

// Writes row's whole line in one of the styles; the time is for those that
// show it.
using StyleWriter = void (*)(LineWriter& writer, std::int32_t row, const std::uint8_t* payload,
                             std::int64_t unix_ms);

void write_plain_line(LineWriter& writer, std::int32_t row, const std::uint8_t* payload,
                      std::int64_t /*unix_ms*/) {
  write_text_report(writer, row, payload);
}

// The row and the time keep the formatters' plain integers; their names
// tell them apart.
// NOLINTBEGIN(bugprone-easily-swappable-parameters)
void write_timed_line(LineWriter& writer, std::int32_t row, const std::uint8_t* payload,
                      std::int64_t unix_ms) {
  put_iso_time(writer, unix_ms);
  put_text(writer, " ");
  write_text_report(writer, row, payload);
}

void write_json_line(LineWriter& writer, std::int32_t row, const std::uint8_t* payload,
                     std::int64_t unix_ms) {
  open_json_line(writer, unix_ms);
  put_json_text(writer, "gateway", run_gateway());
  const NodeText node = node_text(payload);
  put_json_text(writer, "node", std::string_view(node.data(), node.size()));
  put_json_text(writer, "kind", layout_of(row).json_kind);
  put_json_number(writer, "status", payload[STATUS_OFFSET]);
  layout_of(row).json_fields(writer, payload);
  close_json_line(writer);
}

// Row's line by `write`, its length; -1, with the payload not read, when
// it is shorter than a report.
std::int32_t format_line(StyleWriter write, std::int32_t row, const std::uint8_t* payload,
                         std::int32_t payload_length, std::int64_t unix_ms, ReportLine line) {
  if (payload_length < REPORT_SIZE) {
    return -1;
  }
  LineWriter writer{line, 0};
  write(writer, row, payload, unix_ms);
  return static_cast<std::int32_t>(writer.used);
}
// NOLINTEND(bugprone-easily-swappable-parameters)

} // namespace

std::int32_t format_report(std::int32_t row, const std::uint8_t* payload,
                           std::int32_t payload_length, ReportLine line) {
  return format_line(write_plain_line, row, payload, payload_length, 0, line);
}

// As format_line's, the integers are told apart by their names.
// NOLINTBEGIN(bugprone-easily-swappable-parameters)
std::int32_t format_timed_report(std::int32_t row, const std::uint8_t* payload,
                                 std::int32_t payload_length, std::int64_t unix_ms,
                                 ReportLine line) {
  return format_line(write_timed_line, row, payload, payload_length, unix_ms, line);
}

std::int32_t format_json_report(std::int32_t row, const std::uint8_t* payload,
                                std::int32_t payload_length, std::int64_t unix_ms,
                                ReportLine line) {
  return format_line(write_json_line, row, payload, payload_length, unix_ms, line);
}
// NOLINTEND(bugprone-easily-swappable-parameters)

// The event's name and its field's, told apart by their names.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::int32_t format_json_event(const char* event, const char* field, std::int32_t value,
                               std::int64_t unix_ms, ReportLine line) {
  LineWriter writer{line, 0};
  open_json_line(writer, unix_ms);
  put_json_text(writer, "event", event);
  put_json_number(writer, field, value);
  return close_json_line(writer);
}

void print_report(std::int32_t row, const std::uint8_t* payload, std::int32_t payload_length) {
  std::array<char, REPORT_LINE_SIZE> line{};
  const std::int32_t length = format_styled(row, payload, payload_length, line);
  if (length < 0) {
    print_diagnostic(Severity::WARNING,
                     "sensorwatch: %s report of %d bytes is shorter than %d; not shown",
                     layout_of(row).kind, payload_length, REPORT_SIZE);
    return;
  }
  write_output(line.data(), static_cast<std::size_t>(length));
}

std::int32_t show_publish(ConstPacketView buffer) {
  PublishView publish{};
  if (decode_publish(buffer, publish) != 1) {
    return -1;
  }
  const std::int32_t row = find_report_topic(publish.topic, publish.topic_length);
  if (row >= 0) {
    print_report(row, publish.payload, publish.payload_length);
  }
  return row;
}

void show_refused(ConstPacketView buffer, std::int32_t announced) {
  const std::int32_t kept = std::min(announced, PACKET_BUFFER_SIZE);
  const std::int32_t topic_length = big_endian_u16(buffer.data());
  if (STRING_LENGTH_BYTES + topic_length > kept) {
    print_diagnostic(Severity::WARNING,
                     "sensorwatch: PUBLISH with a remaining length of %d bytes is longer than "
                     "the %d-byte buffer; not shown",
                     announced, PACKET_BUFFER_SIZE);
    return;
  }
  TopicText topic{};
  escape_topic(buffer.data() + STRING_LENGTH_BYTES, topic_length, topic);
  print_diagnostic(Severity::WARNING,
                   "sensorwatch: PUBLISH on topic \"%s\" with a remaining length of %d bytes is "
                   "longer than the %d-byte buffer; not shown",
                   topic.data(), announced, PACKET_BUFFER_SIZE);
}
