// The receive path on any bytes a broker could send: read_packet pulls a
// stream through a getter whose chunk sizes and time-outs the input
// decides; after every read each decoder runs on whatever the buffer holds,
// and a decoded PUBLISH goes through the monitor's topic matching and report
// formatting. Checked on the way: the getter is never asked to write past
// the buffer, a packet read whole is the bytes that came, decoders that
// decline leave their outputs alone and point only inside the packet, and
// the topic match and the report line agree with models of their own.
//
// Input: byte 0 is n; bytes 1 to n steer the getter's calls in turn (0: a
// time-out, k: at most k bytes); the rest is the stream. When the steering
// bytes run out, every call gets all it asks for, until the stream ends.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "iso_time.hpp"
#include "monitor.hpp"
#include "mqtt.hpp"
#include "steered_stream.hpp"

namespace {

constexpr std::int32_t MAX_READS = 4096;

// Where the packet in the buffer ends by its own length field, or null
// when that end lies past the buffer.
const std::uint8_t* announced_end(const PacketBuffer& buffer) {
  std::int32_t remaining = 0;
  const std::int32_t count = decode_remaining_length(std::span(buffer).subspan(1), remaining);
  const std::int32_t end = 1 + count + remaining;
  return end <= PACKET_BUFFER_SIZE ? buffer.data() + end : nullptr;
}

// A packet read whole is the stream's bytes: its header byte is the first
// byte taken and its body the last ones, and it fits the buffer.
void check_whole_packet(const PacketBuffer& buffer, std::int32_t type, const SteeredStream& stream,
                        std::size_t first_byte) {
  fuzz_check(type == buffer[0] >> 4, "read_packet's type is not the header's");
  fuzz_check(buffer[0] == stream.data[first_byte], "the header byte is not the one that came");
  const std::uint8_t* end = announced_end(buffer);
  fuzz_check(end != nullptr, "a packet read whole does not fit the buffer");
  std::int32_t remaining = 0;
  const std::int32_t count = decode_remaining_length(std::span(buffer).subspan(1), remaining);
  const std::size_t taken = stream.next_byte - first_byte;
  const auto body = static_cast<std::size_t>(remaining);
  fuzz_check(taken >= 1 + body && taken <= 5 + body, "the bytes taken do not match the packet");
  fuzz_check(std::memcmp(buffer.data() + 1 + count, stream.data.data() + stream.next_byte - body,
                         body) == 0,
             "the body in the buffer is not the bytes that came");
}

void check_connack(const PacketBuffer& buffer) {
  constexpr std::uint8_t untouched = 0xA7;
  std::uint8_t return_code = untouched;
  const std::int32_t result = decode_connack(buffer, return_code);
  fuzz_check(result == 0 || result == 1, "decode_connack gave neither 0 nor 1");
  if (result == 0) {
    fuzz_check(return_code == untouched, "decode_connack wrote its output and declined");
  } else {
    fuzz_check(buffer[0] >> 4 == CONNACK, "decode_connack took another packet type");
  }
}

void check_suback(const PacketBuffer& buffer) {
  constexpr std::int32_t untouched = 0x5A5A5A5A;
  std::uint16_t packet_id = 0x5A5A;
  std::int32_t granted_count = untouched;
  std::array<std::int32_t, 1> granted{untouched};
  const std::int32_t result = decode_suback(buffer, packet_id, granted_count, granted);
  if (result == 0) {
    fuzz_check(packet_id == 0x5A5A && granted_count == untouched && granted[0] == untouched,
               "decode_suback wrote its outputs and declined");
    return;
  }
  fuzz_check(buffer[0] >> 4 == SUBACK, "decode_suback took another packet type");
  fuzz_check(result == 1 || result == RC_FAILURE, "decode_suback gave an unknown result");
  fuzz_check(granted_count >= 0 && granted_count <= 1, "decode_suback counted past its room");
  if (result == RC_FAILURE) {
    fuzz_check(granted_count == 1, "decode_suback overflowed without filling its room");
  }
  if (granted_count == 1) {
    fuzz_check(granted[0] >= -128 && granted[0] <= 127, "a granted entry is not a signed byte");
  }
}

// The model of each layout's tail, by printf: what follows "Status: N".
using ModelTail = int (*)(const std::uint8_t* p, std::span<char> tail);

int model_light_tail(const std::uint8_t* p, std::span<char> tail) {
  return std::snprintf(tail.data(), tail.size(), ", Light value: %u\n", p[7] + p[8] * 256U);
}

int model_temperature_tail(const std::uint8_t* p, std::span<char> tail) {
  return std::snprintf(tail.data(), tail.size(), ", Temperature value: %d\n",
                       p[7] + p[8] * 256 - 1000);
}

int model_io_tail(const std::uint8_t* p, std::span<char> tail) {
  return std::snprintf(tail.data(), tail.size(), " , IO Number: %u , IO State: %u\n", p[7], p[8]);
}

struct ModelRow {
  const char* topic;
  ModelTail tail;
};

// One model per row of the monitor's layouts, in its order, each with the
// topic of the worked examples: a layout added there without one here
// stops the build.
constexpr std::array MODEL_ROWS{
    ModelRow{"546C0E83455C/LIGHT/RES", model_light_tail},
    ModelRow{"546C0E83455C/TEMPERATURE/RES", model_temperature_tail},
    ModelRow{"546C0E83455C/IO/RES", model_io_tail},
};
static_assert(MODEL_ROWS.size() == REPORT_LAYOUTS.size(),
              "every report layout needs its model line, in table order");

// The model of topic matching: the first filter that occurs in the topic.
std::int32_t model_report_topic(const std::uint8_t* topic, std::int32_t topic_length) {
  const std::string_view text(reinterpret_cast<const char*>(topic),
                              static_cast<std::size_t>(topic_length));
  for (std::size_t row = 0; row < MODEL_ROWS.size(); ++row) {
    if (text.find(MODEL_ROWS[row].topic) != std::string_view::npos) {
      return static_cast<std::int32_t>(row);
    }
  }
  return -1;
}

// The model of a report line: the shared head by printf, then the row's tail.
std::int32_t model_report_line(std::int32_t row, const std::uint8_t* p, std::span<char> line) {
  const int head = std::snprintf(line.data(), line.size(), "Rx Mac: %x %x %x %x %x %x Status: %u",
                                 p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
  const std::span<char> tail = line.subspan(static_cast<std::size_t>(head));
  return head + MODEL_ROWS[static_cast<std::size_t>(row)].tail(p, tail);
}

// A JSON line as a tiny reader takes it: one object of string and integer
// members on one line. Each member is its name and its value, a string's
// unescaped.
struct JsonMember {
  std::string name;
  std::string value;
  bool is_string;
};

struct JsonReader {
  std::string_view text;
  std::size_t at;

  bool take(char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// A \uXXXX escape (the "\u" taken) below 0x80, which is all the monitor
// needs to write.
bool read_unicode_escape(JsonReader& reader, std::string& out) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = reader.at < reader.text.size() ? hex_value(reader.text[reader.at]) : -1;
    if (digit < 0) {
      return false;
    }
    value = value * 16 + digit;
    ++reader.at;
  }
  out.push_back(static_cast<char>(value));
  return value < 0x80;
}

bool read_escape(JsonReader& reader, std::string& out) {
  constexpr std::string_view from = "\"\\/bfnrt";
  constexpr std::string_view to = "\"\\/\b\f\n\r\t";
  if (reader.take('u')) {
    return read_unicode_escape(reader, out);
  }
  const std::size_t which =
      reader.at < reader.text.size() ? from.find(reader.text[reader.at]) : std::string_view::npos;
  if (which == std::string_view::npos) {
    return false;
  }
  out.push_back(to[which]);
  ++reader.at;
  return true;
}

bool read_string(JsonReader& reader, std::string& out) {
  if (!reader.take('"')) {
    return false;
  }
  while (reader.at < reader.text.size()) {
    const char c = reader.text[reader.at++];
    if (c == '"') {
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20 || (c == '\\' && !read_escape(reader, out))) {
      return false;
    }
    if (c != '\\') {
      out.push_back(c);
    }
  }
  return false;
}

// An integer as JSON writes one: -?(0|[1-9][0-9]*).
bool read_integer(JsonReader& reader, std::string& out) {
  const std::size_t start = reader.at;
  reader.take('-');
  const std::size_t digits = reader.at;
  while (reader.at < reader.text.size() && reader.text[reader.at] >= '0' &&
         reader.text[reader.at] <= '9') {
    ++reader.at;
  }
  const std::size_t count = reader.at - digits;
  out = std::string(reader.text.substr(start, reader.at - start));
  return count > 0 && (count == 1 || reader.text[digits] != '0');
}

// The members of `line`, or an empty list when it is not one object and
// a newline.
std::vector<JsonMember> read_json_line(std::string_view line) {
  JsonReader reader{line, 0};
  std::vector<JsonMember> members;
  if (!reader.take('{')) {
    return {};
  }
  do {
    JsonMember member{};
    if (!read_string(reader, member.name) || !reader.take(':')) {
      return {};
    }
    member.is_string = reader.at < line.size() && line[reader.at] == '"';
    if (!(member.is_string ? read_string(reader, member.value)
                           : read_integer(reader, member.value))) {
      return {};
    }
    members.push_back(member);
  } while (reader.take(','));
  if (!reader.take('}') || !reader.take('\n') || reader.at != line.size()) {
    return {};
  }
  return members;
}

// Each layout's JSON fields after "status", with the text line's own
// tail to read its values from.
struct JsonModel {
  const char* kind;
  const char* text_tail;
  std::array<const char*, 2> fields;
};

constexpr std::array JSON_MODELS{
    JsonModel{"light", ", Light value: %d", {"light", nullptr}},
    JsonModel{"temperature", ", Temperature value: %d", {"temperature", nullptr}},
    JsonModel{"io", " , IO Number: %d , IO State: %d", {"io_number", "io_state"}},
};
static_assert(JSON_MODELS.size() == REPORT_LAYOUTS.size(), "every layout needs its JSON model");

// The values the text line shows: the six address bytes, the status and
// the layout's one or two numbers.
struct TextValues {
  std::array<unsigned, 6> mac;
  unsigned status;
  std::array<int, 2> reading;
  int tail_count;
};

TextValues read_text_line(std::int32_t row, const std::string& text) {
  TextValues values{};
  int used = 0;
  const int head = std::sscanf(text.c_str(), "Rx Mac: %x %x %x %x %x %x Status: %u%n",
                               &values.mac[0], &values.mac[1], &values.mac[2], &values.mac[3],
                               &values.mac[4], &values.mac[5], &values.status, &used);
  fuzz_check(head == 7, "the text line's head does not read back");
  values.tail_count =
      std::sscanf(text.c_str() + used, JSON_MODELS[static_cast<std::size_t>(row)].text_tail,
                  &values.reading[0], &values.reading[1]);
  return values;
}

// The JSON line parses, holds its fields in their order, and carries the
// values of the text line, at the time it was given.
void check_json_report(std::int32_t row, const std::uint8_t* payload, std::int32_t payload_length,
                       const std::string& text) {
  // A time from the payload's bytes, years 1970 to about 2112.
  const std::int64_t unix_ms = (static_cast<std::int64_t>(payload[0]) << 34) |
                               (static_cast<std::int64_t>(payload[8]) << 24) | (payload[1] << 16) |
                               (payload[2] << 8) | payload[7];
  std::array<char, REPORT_LINE_SIZE> line{};
  const std::int32_t length = format_json_report(row, payload, payload_length, unix_ms, line);
  fuzz_check(length > 0 && length <= REPORT_LINE_SIZE, "no JSON line for a whole report");
  const std::vector<JsonMember> members =
      read_json_line(std::string_view(line.data(), static_cast<std::size_t>(length)));
  const JsonModel& model = JSON_MODELS[static_cast<std::size_t>(row)];
  const TextValues values = read_text_line(row, text);
  const std::size_t field_count = model.fields[1] == nullptr ? 1 : 2;
  fuzz_check(members.size() == 5 + field_count, "the JSON line does not parse as its fields");
  fuzz_check(members[0].name == "time" && members[0].is_string &&
                 parse_iso_time(members[0].value) == unix_ms,
             "the JSON line's time is not the one it was given");
  fuzz_check(members[1].name == "gateway" && members[1].value == GATEWAY_ADDRESS,
             "the JSON line's gateway is not the run's");
  std::array<char, 13> node{};
  std::snprintf(node.data(), node.size(), "%02x%02x%02x%02x%02x%02x", values.mac[0], values.mac[1],
                values.mac[2], values.mac[3], values.mac[4], values.mac[5]);
  fuzz_check(members[2].name == "node" && members[2].value == node.data(),
             "the JSON line's node is not the text line's address");
  fuzz_check(members[3].name == "kind" && members[3].value == model.kind,
             "the JSON line's kind is not its layout's");
  fuzz_check(members[4].name == "status" && !members[4].is_string &&
                 members[4].value == std::to_string(values.status),
             "the JSON line's status is not the text line's");
  fuzz_check(values.tail_count == static_cast<int>(field_count), "the text tail does not read");
  for (std::size_t i = 0; i < field_count; ++i) {
    const JsonMember& member = members[5 + i];
    fuzz_check(member.name == model.fields[i] && !member.is_string &&
                   member.value == std::to_string(values.reading[i]),
               "a JSON reading is not the text line's");
  }
}

void check_report(std::int32_t row, const std::uint8_t* payload, std::int32_t payload_length) {
  std::array<char, REPORT_LINE_SIZE> line{};
  const std::int32_t length = format_report(row, payload, payload_length, line);
  if (payload_length < 9) {
    fuzz_check(length == -1, "a payload shorter than a report's nine bytes gave a line");
    return;
  }
  std::array<char, 2 * REPORT_LINE_SIZE> expected{};
  const std::int32_t expected_length = model_report_line(row, payload, expected);
  fuzz_check(length == expected_length &&
                 std::memcmp(line.data(), expected.data(), static_cast<std::size_t>(length)) == 0,
             "the report line differs from its model");
  check_json_report(row, payload, payload_length,
                    std::string(line.data(), static_cast<std::size_t>(length)));
}

void check_publish(const PacketBuffer& buffer) {
  constexpr std::int32_t untouched = -7;
  PublishView publish{untouched, nullptr, untouched, nullptr, untouched};
  const std::int32_t result = decode_publish(buffer, publish);
  if (result == 0) {
    fuzz_check(publish.qos == untouched && publish.topic == nullptr &&
                   publish.topic_length == untouched && publish.payload == nullptr &&
                   publish.payload_length == untouched,
               "decode_publish wrote its outputs and declined");
    return;
  }
  fuzz_check(result == 1, "decode_publish gave neither 0 nor 1");
  fuzz_check(buffer[0] >> 4 == PUBLISH, "decode_publish took another packet type");
  fuzz_check(publish.qos == ((buffer[0] >> 1) & 3), "decode_publish's QoS is not the header's");
  const std::uint8_t* end = announced_end(buffer);
  fuzz_check(end != nullptr, "decode_publish took a packet that runs past the buffer");
  fuzz_check(publish.topic > buffer.data() && publish.topic_length >= 0 &&
                 publish.topic + publish.topic_length <= publish.payload,
             "the topic does not lie before the payload");
  fuzz_check(publish.payload_length >= 0 && publish.payload + publish.payload_length == end,
             "the payload does not end where the packet ends");
  const std::int32_t row = find_report_topic(publish.topic, publish.topic_length);
  fuzz_check(row == model_report_topic(publish.topic, publish.topic_length),
             "find_report_topic differs from its model");
  if (row >= 0) {
    check_report(row, publish.payload, publish.payload_length);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t steering = std::min<std::size_t>(data[0], size - 1);
  // On the heap, so that the address sanitizer sees any step past its end.
  const auto buffer = std::make_unique<PacketBuffer>();
  buffer->fill(0);
  SteeredStream stream{{data + 1, steering},
                       {data + 1 + steering, size - 1 - steering},
                       0,
                       0,
                       buffer->data(),
                       buffer->data() + buffer->size(),
                       true};
  for (std::int32_t read = 0; read < MAX_READS && !stream_exhausted(stream); ++read) {
    const std::size_t first_byte = stream.next_byte;
    const std::int32_t type = read_packet(*buffer, ByteSource{steered_get, &stream});
    if (type != RC_FAILURE) {
      fuzz_check(type >= 0 && type <= 15, "read_packet gave no packet type");
      check_whole_packet(*buffer, type, stream, first_byte);
    }
    check_connack(*buffer);
    check_suback(*buffer);
    check_publish(*buffer);
  }
  return 0;
}
