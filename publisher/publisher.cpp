#include "publisher.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "link.hpp"

namespace {

// The clamps of a 32-bit strtol. Digits past the ceiling change nothing,
// so the magnitude stops growing there and never overflows.
constexpr std::uint64_t POSITIVE_LIMIT = 0x7FFFFFFF;
constexpr std::uint64_t NEGATIVE_LIMIT = 0x80000000;
constexpr std::uint64_t MAGNITUDE_CEILING = 0x100000000;

// Header byte, two remaining-length bytes, the topic's length field and
// the payload leave this much of the buffer for the topic.
constexpr int MAX_TOPIC_LENGTH = PACKET_BUFFER_SIZE - 3 - 2 - PUBLISH_PAYLOAD_SIZE;

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::int32_t hex_digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool sent_whole(std::int32_t sent, std::int32_t length) {
  return length > 0 && sent == length;
}

// What went wrong in a run. Only the first one is reported: later ones
// mostly follow from it (no link, so no answer and no send).
enum FailureKind : std::int32_t {
  NO_FAILURE,
  BROKER_UNREACHABLE,
  CONNECT_SEND_FAILED,
  NO_ANSWER,
  CONNECTION_ENDED,
  ANSWER_NOT_CONNACK,
  ANSWER_TOO_LONG,
  ANSWER_CUT_SHORT,
  ANSWER_INCOMPLETE,
  CONNACK_WITHOUT_CODE,
  CONNECTION_REFUSED,
  TOPIC_TOO_LONG,
  TOPIC_BREAKS_RULE,
  PUBLISH_NOT_SENT,
  DROPPED_BEFORE_TAKEN,
  NO_END_IN_TIME,
};

// How the broker dropped the connection, for DROPPED_BEFORE_TAKEN.
enum DropKind : std::int32_t {
  ENDED_BEFORE_PUBLISH,
  ENDED_BEFORE_OURS,
  RESET_AFTER_PUBLISH,
  SHUTDOWN_FAILED,
};

struct Failure {
  FailureKind kind;
  int detail; // packet type, remaining length, return code, topic length, DropKind
  TopicCheck topic{TOPIC_VALID, 0, 0}; // for TOPIC_BREAKS_RULE
};

void note_first(Failure& first, Failure next) {
  if (first.kind == NO_FAILURE) {
    first = next;
  }
}

const char* drop_text(int kind) {
  switch (kind) {
  case ENDED_BEFORE_PUBLISH:
    return "it had ended the connection before the PUBLISH";
  case ENDED_BEFORE_OURS:
    return "it ended the connection before this end did";
  case RESET_AFTER_PUBLISH:
    return "a reset after the PUBLISH";
  default:
    return "the connection had gone when its send side was shut";
  }
}

// A topic name that a broker drops the client for: MQTT 3.1.1 wants at
// least one character, UTF-8, no wildcard and no U+0000.
void report_topic_rule(const Failure& failure) {
  switch (failure.topic.rule) {
  case TOPIC_EMPTY:
    std::fputs("sensorpoke: the topic is empty, and a topic name needs at least one character: "
               "the broker will drop the command\n",
               stderr);
    break;
  case TOPIC_WILDCARD:
    std::fprintf(stderr,
                 "sensorpoke: the topic holds the wildcard '%c' (byte %d), which a topic name "
                 "must not: the broker will drop the command\n",
                 static_cast<char>(failure.topic.byte), failure.topic.at);
    break;
  case TOPIC_NOT_UTF8:
    std::fprintf(stderr,
                 "sensorpoke: the topic is not valid UTF-8 (from byte %d), which a topic name "
                 "must be: the broker will drop the command\n",
                 failure.topic.at);
    break;
  case TOPIC_HOLDS_NUL:
    std::fprintf(stderr,
                 "sensorpoke: the topic holds a NUL character (byte %d), which a topic name "
                 "must not: the broker will drop the command\n",
                 failure.topic.at);
    break;
  default:
    break;
  }
}

void report_failure(const Failure& failure) {
  switch (failure.kind) {
  case NO_FAILURE:
    break;
  case BROKER_UNREACHABLE:
    std::fprintf(stderr, "sensorpoke: broker at %s:%u not reachable\n", link_broker_text(),
                 static_cast<unsigned>(link_broker_port()));
    break;
  case CONNECT_SEND_FAILED:
    std::fputs("sensorpoke: sending the CONNECT to the broker failed\n", stderr);
    break;
  case NO_ANSWER:
    std::fputs("sensorpoke: no answer from the broker in time\n", stderr);
    break;
  case CONNECTION_ENDED:
    std::fputs("sensorpoke: the broker ended the connection without an answer\n", stderr);
    break;
  case ANSWER_NOT_CONNACK:
    std::fprintf(stderr, "sensorpoke: the broker's answer is not a CONNACK (packet type %d)\n",
                 failure.detail);
    break;
  case ANSWER_TOO_LONG:
    std::fprintf(stderr,
                 "sensorpoke: the broker's answer is too long (remaining length %d, "
                 "more than a %d-byte packet holds)\n",
                 failure.detail, static_cast<int>(PACKET_BUFFER_SIZE));
    break;
  case ANSWER_CUT_SHORT:
    std::fputs("sensorpoke: the broker's answer ended before its announced length\n", stderr);
    break;
  case ANSWER_INCOMPLETE:
    std::fputs("sensorpoke: the broker's answer did not reach its announced length in time\n",
               stderr);
    break;
  case CONNACK_WITHOUT_CODE:
    std::fputs("sensorpoke: the broker's CONNACK carries no return code\n", stderr);
    break;
  case CONNECTION_REFUSED:
    std::fprintf(stderr, "sensorpoke: the broker refused the connection, return code %d\n",
                 failure.detail);
    break;
  case TOPIC_TOO_LONG:
    std::fprintf(stderr,
                 "sensorpoke: the topic of %d bytes is too long to publish (at most %d): "
                 "nothing sent\n",
                 failure.detail, MAX_TOPIC_LENGTH);
    break;
  case TOPIC_BREAKS_RULE:
    report_topic_rule(failure);
    break;
  case PUBLISH_NOT_SENT:
    std::fputs("sensorpoke: sending the PUBLISH to the broker failed\n", stderr);
    break;
  case DROPPED_BEFORE_TAKEN:
    std::fprintf(stderr,
                 "sensorpoke: the broker dropped the connection before it took the command (%s); "
                 "another client connected as \"%s\" at the same moment is the usual cause\n",
                 drop_text(failure.detail), PUBLISHER_CLIENT_ID);
    break;
  case NO_END_IN_TIME:
    std::fprintf(stderr,
                 "sensorpoke: the broker did not end the connection within %d ms of the command, "
                 "so whether it took the command is not known\n",
                 static_cast<int>(FINISH_WAIT_MS));
    break;
  }
}

void print_usage() {
  std::fputs("usage: sensorpoke TOPIC B1 B2 B3 B4 B5 B6 [B7 [B8]]"
             " (each byte as hexadecimal text)\n",
             stderr);
}

// The first error that writing to standard output met, 0 while none did.
// A reader that has gone or a full device must not stop the command: the
// run goes on and tells it once at the end.
int output_error = 0;

void note_output(bool written) {
  if (!written && output_error == 0) {
    output_error = errno != 0 ? errno : EIO;
  }
}

void flush_output() {
  note_output(std::fflush(stdout) == 0);
}

void print_line(const char* text) {
  errno = 0;
  note_output(std::fputs(text, stdout) >= 0);
  note_output(std::fputc('\n', stdout) != EOF);
  flush_output();
}

// The topic, and the first value on its line, then one value a line.
void echo_command(const char* topic, std::span<const std::uint8_t> values) {
  errno = 0;
  note_output(std::fputs(topic, stdout) >= 0);
  for (const std::uint8_t value : values) {
    note_output(std::printf("%u\n", static_cast<unsigned>(value)) >= 0);
    flush_output();
  }
}

void report_output_error() {
  if (output_error != 0) {
    std::fprintf(stderr, "sensorpoke: the echo could not be written to standard output (%s)\n",
                 std::strerror(output_error));
  }
}

// Bytes of the broker's answer that the link has handed over; tells a
// silent broker from an answer that is not a CONNACK.
std::int32_t answer_bytes = 0;
// The CONNACK test waits one second for the whole answer, however TCP cuts
// it: a CONNACK may come in several segments.
// constinit: set at compile time, so nothing runs, or throws, at start-up.
constinit std::chrono::steady_clock::time_point answer_deadline{}; // NOLINT(cert-err58-cpp)

std::int32_t answer_wait_left_ms() {
  const auto left = answer_deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return 0;
  }
  return static_cast<std::int32_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// The getter read_packet is given: all `count` bytes, across as many link
// reads as it takes, unless the wait runs out or the connection ends.
std::int32_t read_whole_answer(std::uint8_t* buffer, std::int32_t count) {
  std::int32_t got = 0;
  while (got < count) {
    const std::int32_t left = answer_wait_left_ms();
    if (left == 0) {
      break;
    }
    const std::int32_t received = link_read_within(buffer + got, count - got, left);
    if (received == 0) {
      break;
    }
    got += received;
  }
  answer_bytes += got;
  return got;
}

// Why read_packet gave `type` rather than CONNACK, from what it left in the
// packet buffer: the first byte and the remaining length it decoded.
Failure answer_failure(ConstPacketView packet, std::int32_t type) {
  const LinkStatus status = link_status();
  const bool ended = status == LINK_CLOSED || status == LINK_BROKEN;
  if (answer_bytes == 0) {
    return {ended ? CONNECTION_ENDED : NO_ANSWER, 0};
  }
  if (type != RC_FAILURE) {
    return {ANSWER_NOT_CONNACK, type};
  }
  std::int32_t remaining = 0;
  const std::int32_t header = 1 + decode_remaining_length_in_buffer(packet.data() + 1, remaining);
  if (remaining > PACKET_BUFFER_SIZE - header) {
    return {ANSWER_TOO_LONG, remaining};
  }
  return {ended ? ANSWER_CUT_SHORT : ANSWER_INCOMPLETE, 0};
}

// Prints "Error" unless the broker's first answer is a CONNACK. Whatever
// the answer, the run goes on.
Failure test_connack(PacketView packet) {
  answer_bytes = 0;
  answer_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ANSWER_WAIT_MS);
  const std::int32_t type = read_packet(packet, read_whole_answer);
  if (type != CONNACK) {
    print_line("Error");
    return answer_failure(packet, type);
  }
  std::uint8_t return_code = 0;
  if (decode_connack(packet, return_code) == 0) {
    return {CONNACK_WITHOUT_CODE, 0};
  }
  if (return_code != 0) {
    return {CONNECTION_REFUSED, return_code};
  }
  return {NO_FAILURE, 0};
}

Failure send_connect(PacketView packet) {
  const std::int32_t length = encode_connect(
      packet, session_connect_options(PUBLISHER_CLIENT_ID, PUBLISHER_KEEP_ALIVE_SECONDS));
  if (!sent_whole(link_send(packet.data(), length), length)) {
    return {CONNECT_SEND_FAILED, 0};
  }
  return {NO_FAILURE, 0};
}

int topic_length_for_report(const char* topic) {
  const std::size_t length = std::strlen(topic);
  constexpr std::size_t largest = 0x7FFFFFFF;
  // GCOVR_EXCL_BR_START: no argument comes near 2 GiB (Linux caps one at 128 KiB)
  return static_cast<int>(length < largest ? length : largest);
  // GCOVR_EXCL_BR_STOP
}

Failure topic_failure(const char* topic) {
  // The topic's bytes as the wire takes them; char and unsigned char share
  // their representation.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(topic), std::strlen(topic));
  const TopicCheck check = check_topic_name(bytes);
  if (check.rule == TOPIC_VALID) {
    return {NO_FAILURE, 0};
  }
  return {TOPIC_BREAKS_RULE, 0, check};
}

// Converts every byte argument, echoes them, then publishes the first six
// on `wire_topic` (the topic as the broker gets it, which on some systems
// is not the echoed text).
// The one call passes both topics by name from the run's arguments.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
Failure publish_command(const char* echo_topic, const char* wire_topic,
                        std::span<const char* const> byte_texts) {
  std::array<std::uint8_t, MAX_BYTE_ARGUMENTS> values{};
  for (std::size_t i = 0; i < byte_texts.size(); ++i) {
    values[i] = parse_hex_byte(byte_texts[i]);
  }
  echo_command(echo_topic, std::span<const std::uint8_t>(values).first(byte_texts.size()));
  // A broker that has already ended the connection (it took another
  // client of our name in our place) will not read the PUBLISH.
  const bool ended_before = link_check() != LINK_UP && link_status() != LINK_UNREACHABLE;
  const auto payload = std::span<const std::uint8_t>(values).first<PUBLISH_PAYLOAD_SIZE>();
  const PublishResult published = publish_payload(wire_topic, payload);
  if (published == PUBLISH_TOPIC_TOO_LONG) {
    return {TOPIC_TOO_LONG, topic_length_for_report(wire_topic)};
  }
  if (const Failure rule = topic_failure(wire_topic); rule.kind != NO_FAILURE) {
    return rule;
  }
  // A send that fails on a reset tells the same: the broker had gone.
  if (ended_before || (published == PUBLISH_SEND_FAILED && link_status() == LINK_BROKEN)) {
    return {DROPPED_BEFORE_TAKEN, ENDED_BEFORE_PUBLISH};
  }
  if (published == PUBLISH_SEND_FAILED) {
    return {PUBLISH_NOT_SENT, 0};
  }
  return {NO_FAILURE, 0};
}

// The command counts as taken only when the broker, after our end of
// stream, ends its side in order: it has then read the PUBLISH.
Failure finish_command() {
  switch (link_finish(FINISH_WAIT_MS)) {
  case LINK_ENDED_CLEANLY:
    return {NO_FAILURE, 0};
  case LINK_ENDING_RESET:
    return {DROPPED_BEFORE_TAKEN, RESET_AFTER_PUBLISH};
  case LINK_ENDING_SHUTDOWN_FAILED:
    return {DROPPED_BEFORE_TAKEN, SHUTDOWN_FAILED};
  case LINK_ENDING_PEER_FIRST:
    return {DROPPED_BEFORE_TAKEN, ENDED_BEFORE_OURS};
  case LINK_ENDING_NOT_IN_TIME:
    return {NO_END_IN_TIME, 0};
  case LINK_ENDING_NOT_UP:
    break;
  }
  // The connection was down or had ended before: an earlier step has told
  // that already, or the PUBLISH check did.
  return {DROPPED_BEFORE_TAKEN, ENDED_BEFORE_PUBLISH};
}

bool publishes_with(int argc) {
  return argc >= MIN_ARGUMENT_COUNT && argc <= MAX_ARGUMENT_COUNT;
}

bool is_utf8_continuation(std::uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the start of `bytes`, 0
// when it is not one: no overlong forms, no surrogates, nothing above
// U+10FFFF.
std::size_t utf8_sequence_length(std::span<const std::uint8_t> bytes) {
  const std::uint8_t lead = bytes[0];
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (bytes.size() < length || bytes[1] < low || bytes[1] > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_utf8_continuation(bytes[i])) {
      return 0;
    }
  }
  return length;
}

} // namespace

std::uint8_t parse_hex_byte(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  const char* cursor = text;
  while (is_white_space(*cursor)) {
    ++cursor;
  }
  const bool negative = *cursor == '-';
  if (*cursor == '-' || *cursor == '+') {
    ++cursor;
  }
  // "0x" with no digit after it reads as the digit 0 either way.
  if (cursor[0] == '0' && (cursor[1] == 'x' || cursor[1] == 'X')) {
    cursor += 2;
  }
  std::uint64_t magnitude = 0;
  for (std::int32_t digit = hex_digit_value(*cursor); digit >= 0;
       digit = hex_digit_value(*++cursor)) {
    magnitude = magnitude * 16 + static_cast<std::uint64_t>(digit);
    if (magnitude > MAGNITUDE_CEILING) {
      magnitude = MAGNITUDE_CEILING;
    }
  }
  // Two's complement keeps the low eight bits of the negated value.
  const std::uint64_t value = negative
                                  ? 0 - (magnitude < NEGATIVE_LIMIT ? magnitude : NEGATIVE_LIMIT)
                                  : (magnitude < POSITIVE_LIMIT ? magnitude : POSITIVE_LIMIT);
  return static_cast<std::uint8_t>(value & 0xFF);
}

TopicCheck check_topic_name(std::span<const std::uint8_t> topic) {
  if (topic.empty()) {
    return {TOPIC_EMPTY, 0, 0};
  }
  std::size_t at = 0;
  while (at < topic.size()) {
    const std::uint8_t byte = topic[at];
    const auto position = static_cast<std::int32_t>(at + 1);
    if (byte == 0) {
      return {TOPIC_HOLDS_NUL, position, byte};
    }
    if (byte == '+' || byte == '#') {
      return {TOPIC_WILDCARD, position, byte};
    }
    const std::size_t length = utf8_sequence_length(topic.subspan(at));
    if (length == 0) {
      return {TOPIC_NOT_UTF8, position, byte};
    }
    at += length;
  }
  return {TOPIC_VALID, 0, 0};
}

PublishResult publish_payload(const char* topic,
                              std::span<const std::uint8_t, PUBLISH_PAYLOAD_SIZE> payload) {
  PacketBuffer packet{};
  const PacketString topic_string{topic, 0, nullptr};
  const std::int32_t length = encode_publish(packet, topic_string, payload);
  if (length == RC_BUFFER_TOO_SHORT) {
    return PUBLISH_TOPIC_TOO_LONG;
  }
  if (!sent_whole(link_send(packet.data(), length), length)) {
    return PUBLISH_SEND_FAILED;
  }
  return PUBLISH_SENT;
}

int run_publisher(int argc, const char* const* argv) {
  return run_publisher(argc, argv, argc > 1 ? argv[1] : nullptr);
}

int run_publisher(int argc, const char* const* argv, const char* wire_topic) {
  Failure failure{NO_FAILURE, 0};
  output_error = 0;
  link_open();
  if (link_status() != LINK_UP) {
    note_first(failure, {BROKER_UNREACHABLE, 0});
  }
  PacketBuffer packet{};
  note_first(failure, send_connect(packet));
  note_first(failure, test_connack(packet));
  const bool publishes = publishes_with(argc);
  if (publishes) {
    const auto byte_texts =
        std::span<const char* const>(argv + 2, static_cast<std::size_t>(argc - 2));
    note_first(failure, publish_command(argv[1], wire_topic, byte_texts));
    note_first(failure, finish_command());
  }
  link_close();
  report_output_error();
  if (!publishes) {
    print_usage();
    return EXIT_USAGE;
  }
  if (failure.kind != NO_FAILURE) {
    report_failure(failure);
    return EXIT_NOT_DELIVERED;
  }
  return EXIT_DELIVERED;
}
