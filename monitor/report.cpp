// The three report layouts and their console lines. Payload fields are
// little-endian; the six address bytes print in lower-case hexadecimal
// without leading zeros, every number else in plain decimal.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "monitor.hpp"

namespace {

constexpr std::int32_t MAC_SIZE = 6;
constexpr std::int32_t STATUS_OFFSET = 6;
constexpr std::int32_t VALUE_OFFSET = 7;

// Appends pieces to a line, never past its end.
struct LineWriter {
  ReportLine line;
  std::int32_t used;
};

void put_text(LineWriter& writer, std::string_view text) {
  for (const char c : text) {
    if (writer.used < REPORT_LINE_SIZE) { // GCOVR_EXCL_BR_LINE: the longest line is 71 bytes
      writer.line[static_cast<std::size_t>(writer.used++)] = c;
    }
  }
}

void put_number(LineWriter& writer, std::int32_t value, int base) {
  std::array<char, 12> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value, base);
  put_text(writer,
           std::string_view(digits.data(), static_cast<std::size_t>(result.ptr - digits.data())));
}

std::int32_t little_endian_u16(const std::uint8_t* at) {
  return at[0] + at[1] * 256;
}

// The part after "Status: N" that each layout has of its own.
using TailWriter = void (*)(LineWriter& writer, const std::uint8_t* payload);

void light_tail(LineWriter& writer, const std::uint8_t* payload) {
  put_text(writer, ", Light value: ");
  put_number(writer, little_endian_u16(payload + VALUE_OFFSET), 10);
}

void temperature_tail(LineWriter& writer, const std::uint8_t* payload) {
  put_text(writer, ", Temperature value: ");
  put_number(writer, little_endian_u16(payload + VALUE_OFFSET) - TEMPERATURE_OFFSET, 10);
}

void io_tail(LineWriter& writer, const std::uint8_t* payload) {
  put_text(writer, " , IO Number: ");
  put_number(writer, payload[VALUE_OFFSET], 10);
  put_text(writer, " , IO State: ");
  put_number(writer, payload[VALUE_OFFSET + 1], 10);
}

// "Rx Mac: a 0 ff 12 34 56 Status: 1", the layout's tail and the newline.
std::int32_t format_line(const std::uint8_t* payload, std::int32_t payload_length, ReportLine line,
                         TailWriter tail) {
  if (payload_length < REPORT_SIZE) {
    return -1;
  }
  LineWriter writer{line, 0};
  put_text(writer, "Rx Mac: ");
  for (std::int32_t i = 0; i < MAC_SIZE; ++i) {
    put_number(writer, payload[i], 16);
    put_text(writer, " ");
  }
  put_text(writer, "Status: ");
  put_number(writer, payload[STATUS_OFFSET], 10);
  tail(writer, payload);
  put_text(writer, "\n");
  return writer.used;
}

using ReportFormatter = std::int32_t (*)(const std::uint8_t*, std::int32_t, ReportLine);

void print_report(ReportFormatter format, const char* kind, const std::uint8_t* payload,
                  std::int32_t payload_length) {
  std::array<char, REPORT_LINE_SIZE> line{};
  const std::int32_t length = format(payload, payload_length, line);
  if (length < 0) {
    std::fprintf(stderr, "sensorwatch: %s report of %d bytes is shorter than %d; not shown\n", kind,
                 payload_length, REPORT_SIZE);
    return;
  }
  std::fwrite(line.data(), 1, static_cast<std::size_t>(length), stdout);
  std::fflush(stdout);
}

bool topic_contains(const std::uint8_t* topic, std::int32_t topic_length, const char* filter) {
  const auto filter_length = static_cast<std::int32_t>(std::strlen(filter));
  for (std::int32_t start = 0; start + filter_length <= topic_length; ++start) {
    if (std::memcmp(topic + start, filter, static_cast<std::size_t>(filter_length)) == 0) {
      return true;
    }
  }
  return false;
}

} // namespace

std::int32_t find_report_topic(const std::uint8_t* topic, std::int32_t topic_length) {
  if (topic == nullptr) {
    return -1;
  }
  for (std::int32_t row = 0; row < REPORT_TOPIC_COUNT; ++row) {
    if (topic_contains(topic, topic_length, REPORT_TOPICS[static_cast<std::size_t>(row)])) {
      return row;
    }
  }
  return -1;
}

std::int32_t format_light_report(const std::uint8_t* payload, std::int32_t payload_length,
                                 ReportLine line) {
  return format_line(payload, payload_length, line, light_tail);
}

std::int32_t format_temperature_report(const std::uint8_t* payload, std::int32_t payload_length,
                                       ReportLine line) {
  return format_line(payload, payload_length, line, temperature_tail);
}

std::int32_t format_io_report(const std::uint8_t* payload, std::int32_t payload_length,
                              ReportLine line) {
  return format_line(payload, payload_length, line, io_tail);
}

void print_light_report(const std::uint8_t* payload, std::int32_t payload_length) {
  print_report(format_light_report, "light", payload, payload_length);
}

void print_temperature_report(const std::uint8_t* payload, std::int32_t payload_length) {
  print_report(format_temperature_report, "temperature", payload, payload_length);
}

void print_io_report(const std::uint8_t* payload, std::int32_t payload_length) {
  print_report(format_io_report, "IO", payload, payload_length);
}

std::int32_t show_publish(ConstPacketView buffer) {
  using ReportPrinter = void (*)(const std::uint8_t*, std::int32_t);
  constexpr std::array<ReportPrinter, REPORT_TOPIC_COUNT> printers{
      print_light_report, print_temperature_report, print_io_report};
  PublishView publish{};
  if (decode_publish(buffer, publish) != 1) {
    return -1;
  }
  const std::int32_t row = find_report_topic(publish.topic, publish.topic_length);
  if (row >= 0) {
    printers[static_cast<std::size_t>(row)](publish.payload, publish.payload_length);
  }
  return row;
}
