#include "publisher.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failures.hpp"
#include "link.hpp"

namespace {

bool sent_whole(std::int32_t sent, std::int32_t length) {
  return length > 0 && sent == length;
}

constexpr const char* USAGE_LINE =
    "usage: sensorpoke TOPIC B1 B2 B3 B4 B5 B6 [B7 [B8]] (each byte as hexadecimal text)";

void print_usage() {
  print_diagnostic(Severity::FAILURE, USAGE_LINE);
}

void print_help() {
  std::printf("%s\n"
              "Publishes the bytes B1 to B6 on TOPIC with QoS 0 to the MQTT broker at\n"
              "%s:%u as client %s, echoes the topic and the bytes, and exits;\n"
              "B7 and B8 are only echoed. Exit status 0: the broker took the command;\n"
              "1: it did not, or whether it did is not known (a line on standard error\n"
              "says why); 2: a wrong number of arguments. --help prints this text and\n"
              "--version the settings it was built with.\n"
              "Manual: man sensorpoke (sensorpoke.1.html in the Windows zip).\n",
              USAGE_LINE, link_broker_text(), static_cast<unsigned>(link_broker_port()),
              PUBLISHER_CLIENT_ID);
}

void print_version() {
  std::printf("sensorpoke %s (broker %s:%u, client id %s)\n", PROGRAM_VERSION, link_broker_text(),
              static_cast<unsigned>(link_broker_port()), PUBLISHER_CLIENT_ID);
}

// --help or --version alone: answered without a connection.
bool asks(int argc, const char* const* argv, const char* option) {
  return argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], option) == 0;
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
    report_failure(failed(failure::ECHO_NOT_WRITTEN, output_error), Severity::WARNING);
  }
}

// Bytes of the broker's answer that the link has handed over; tells a
// silent broker from an answer that is not a CONNACK.
std::int32_t answer_bytes = 0;

// The getter read_packet is given: all `count` bytes, across as many link
// reads as it takes (a CONNACK may come in several segments, however far
// apart), unless one read waits its second out or the connection ends.
std::int32_t read_whole_answer(std::uint8_t* buffer, std::int32_t count) {
  std::int32_t got = 0;
  while (got < count) {
    const std::int32_t received = link_read_within(buffer + got, count - got, ANSWER_WAIT_MS);
    if (received == 0) {
      break;
    }
    got += received;
  }
  answer_bytes += got;
  return got;
}

// Why read_packet gave `type` rather than CONNACK, from what it left in the
// packet buffer: the header byte and the length field it stored.
Failure answer_failure(ConstPacketView packet, std::int32_t type) {
  const LinkStatus status = link_status();
  const bool ended = status == LINK_CLOSED || status == LINK_BROKEN;
  if (answer_bytes == 0) {
    return failed(ended ? failure::CONNECTION_ENDED : failure::NO_ANSWER);
  }
  if (type != RC_FAILURE) {
    return failed(failure::ANSWER_NOT_CONNACK, type);
  }
  const FrameCheck frame = check_frame(packet);
  if (frame.state == FRAME_REFUSED) {
    return failed(failure::ANSWER_TOO_LONG, frame.remaining);
  }
  return failed(ended ? failure::ANSWER_CUT_SHORT : failure::ANSWER_INCOMPLETE);
}

// Prints "Error" unless the broker's first answer is a CONNACK. Whatever
// the answer, the run goes on.
Failure test_connack(PacketView packet) {
  answer_bytes = 0;
  const std::int32_t type = read_packet(packet, read_whole_answer);
  if (type != CONNACK) {
    print_line("Error");
    return answer_failure(packet, type);
  }
  std::uint8_t return_code = 0;
  if (decode_connack(packet, return_code) == 0) {
    return failed(failure::CONNACK_WITHOUT_CODE);
  }
  if (return_code != 0) {
    return failed(failure::CONNECTION_REFUSED, return_code);
  }
  return NO_FAILURE;
}

Failure send_connect(PacketView packet) {
  const std::int32_t length = encode_connect(
      packet, session_connect_options(PUBLISHER_CLIENT_ID, PUBLISHER_KEEP_ALIVE_SECONDS));
  if (!sent_whole(link_send(packet.data(), length), length)) {
    return failed(failure::CONNECT_SEND_FAILED);
  }
  return NO_FAILURE;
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
  switch (check.rule) {
  case TOPIC_VALID:
    break;
  case TOPIC_EMPTY:
    return failed(failure::TOPIC_EMPTY);
  case TOPIC_WILDCARD:
    return failed(failure::TOPIC_WILDCARD, check.at, check.byte);
  case TOPIC_NOT_UTF8:
    return failed(failure::TOPIC_NOT_UTF8, check.at);
  case TOPIC_HOLDS_NUL:
    return failed(failure::TOPIC_HOLDS_NUL, check.at);
  case TOPIC_CONTROL:
    if (check.character == '\r') {
      return failed(failure::TOPIC_CARRIAGE_RETURN, check.at);
    }
    return failed(failure::TOPIC_CONTROL, check.at, check.byte, check.character);
  case TOPIC_NONCHARACTER:
    return failed(failure::TOPIC_NONCHARACTER, check.at, check.byte, check.character);
  case TOPIC_RESERVED:
    return failed(failure::TOPIC_RESERVED);
  }
  return NO_FAILURE;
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
    return failed(failure::TOPIC_TOO_LONG, topic_length_for_report(wire_topic));
  }
  if (const Failure rule = topic_failure(wire_topic); rule.line != nullptr) {
    return rule;
  }
  // A send that fails on a reset tells the same: the broker had gone.
  if (ended_before || (published == PUBLISH_SEND_FAILED && link_status() == LINK_BROKEN)) {
    return failed(failure::DROPPED_BEFORE_TAKEN, ENDED_BEFORE_PUBLISH);
  }
  if (published == PUBLISH_SEND_FAILED) {
    return failed(failure::PUBLISH_NOT_SENT);
  }
  return NO_FAILURE;
}

// The command counts as taken only when the broker, after our end of
// stream, ends its side in order: it has then read the PUBLISH.
Failure finish_command() {
  switch (link_finish(FINISH_WAIT_MS)) {
  case LINK_ENDED_CLEANLY:
    return NO_FAILURE;
  case LINK_ENDING_RESET:
    return failed(failure::DROPPED_BEFORE_TAKEN, RESET_AFTER_PUBLISH);
  case LINK_ENDING_SHUTDOWN_FAILED:
    return failed(failure::DROPPED_BEFORE_TAKEN, SHUTDOWN_FAILED);
  case LINK_ENDING_PEER_FIRST:
    return failed(failure::DROPPED_BEFORE_TAKEN, ENDED_BEFORE_OURS);
  case LINK_ENDING_NOT_IN_TIME:
    return failed(failure::NO_END_IN_TIME);
  case LINK_ENDING_NOT_UP:
    break;
  }
  // The connection was down or had ended before: an earlier step has told
  // that already, or the PUBLISH check did.
  return failed(failure::DROPPED_BEFORE_TAKEN, ENDED_BEFORE_PUBLISH);
}

bool publishes_with(int argc) {
  return argc >= MIN_ARGUMENT_COUNT && argc <= MAX_ARGUMENT_COUNT;
}

} // namespace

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
  // Nothing but a whole command opens the link: a connection under the
  // client identifier can cost a run that overlaps this one its command.
  if (asks(argc, argv, "--help")) {
    print_help();
    return EXIT_ANSWERED;
  }
  if (asks(argc, argv, "--version")) {
    print_version();
    return EXIT_ANSWERED;
  }
  if (!publishes_with(argc)) {
    print_usage();
    return EXIT_USAGE;
  }
  Failure failure = NO_FAILURE;
  output_error = 0;
  link_open();
  if (link_status() != LINK_UP) {
    note_first(failure, failed(failure::BROKER_UNREACHABLE));
  }
  PacketBuffer packet{};
  note_first(failure, send_connect(packet));
  note_first(failure, test_connack(packet));
  const auto byte_texts =
      std::span<const char* const>(argv + 2, static_cast<std::size_t>(argc - 2));
  note_first(failure, publish_command(argv[1], wire_topic, byte_texts));
  note_first(failure, finish_command());
  link_close();
  report_output_error();
  if (failure.line != nullptr) {
    report_failure(failure);
    return EXIT_NOT_DELIVERED;
  }
  return EXIT_DELIVERED;
}
