#include "publisher.hpp"

#include <array>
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
  CONNACK_WITHOUT_CODE,
  CONNECTION_REFUSED,
  TOPIC_TOO_LONG,
  PUBLISH_NOT_SENT,
};

struct Failure {
  FailureKind kind;
  int detail; // packet type, remaining length, return code or topic length
};

void note_first(Failure& first, Failure next) {
  if (first.kind == NO_FAILURE) {
    first = next;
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
  case PUBLISH_NOT_SENT:
    std::fputs("sensorpoke: sending the PUBLISH to the broker failed\n", stderr);
    break;
  }
}

void print_usage() {
  std::fputs("usage: sensorpoke TOPIC B1 B2 B3 B4 B5 B6 [B7 [B8]]"
             " (each byte as hexadecimal text)\n",
             stderr);
}

void print_line(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The topic, and the first value on its line, then one value a line.
void echo_command(const char* topic, std::span<const std::uint8_t> values) {
  std::fputs(topic, stdout);
  for (const std::uint8_t value : values) {
    std::printf("%u\n", static_cast<unsigned>(value));
    std::fflush(stdout);
  }
}

// Bytes of the broker's answer that link_read has handed over; tells a
// silent broker from an answer that is not a CONNACK.
std::int32_t answer_bytes = 0;

std::int32_t read_counting_answer(std::uint8_t* buffer, std::int32_t count) {
  const std::int32_t received = link_read(buffer, count);
  answer_bytes += received;
  return received;
}

// Why read_packet gave `type` rather than CONNACK, from what it left in the
// packet buffer: the first byte and the remaining length it decoded.
Failure answer_failure(ConstPacketView packet, std::int32_t type) {
  if (answer_bytes == 0) {
    const LinkStatus status = link_status();
    const bool ended = status == LINK_CLOSED || status == LINK_BROKEN;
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
  return {ANSWER_CUT_SHORT, 0};
}

// Prints "Error" unless the broker's first answer is a CONNACK. Whatever
// the answer, the run goes on.
Failure test_connack(PacketView packet) {
  answer_bytes = 0;
  const std::int32_t type = read_packet(packet, read_counting_answer);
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

// Converts every byte argument, echoes them, then publishes the first six.
Failure publish_command(const char* topic, std::span<const char* const> byte_texts) {
  std::array<std::uint8_t, MAX_BYTE_ARGUMENTS> values{};
  for (std::size_t i = 0; i < byte_texts.size(); ++i) {
    values[i] = parse_hex_byte(byte_texts[i]);
  }
  echo_command(topic, std::span<const std::uint8_t>(values).first(byte_texts.size()));
  const auto payload = std::span<const std::uint8_t>(values).first<PUBLISH_PAYLOAD_SIZE>();
  switch (publish_payload(topic, payload)) {
  case PUBLISH_SENT:
    return {NO_FAILURE, 0};
  case PUBLISH_TOPIC_TOO_LONG:
    return {TOPIC_TOO_LONG, topic_length_for_report(topic)};
  case PUBLISH_SEND_FAILED:
    break;
  }
  return {PUBLISH_NOT_SENT, 0};
}

bool publishes_with(int argc) {
  return argc >= MIN_ARGUMENT_COUNT && argc <= MAX_ARGUMENT_COUNT;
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
  Failure failure{NO_FAILURE, 0};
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
    note_first(failure, publish_command(argv[1], byte_texts));
  }
  link_close();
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
