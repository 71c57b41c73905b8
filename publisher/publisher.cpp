#include "publisher.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string_view>

#include "console.hpp"
#include "link.hpp"

namespace {

bool sent_whole(std::int32_t sent, std::int32_t length) {
  return length > 0 && sent == length;
}

constexpr const char* USAGE_LINE =
    "usage: sensorpoke TOPIC B1 B2 B3 B4 B5 B6 [B7 [B8]] (each byte as hexadecimal text)";

void print_usage() {
  print_diagnostic(Severity::FAILURE, "%s", USAGE_LINE);
}

constexpr ProgramRules PUBLISHER_RULES{"sensorpoke", PUBLISHER_CLIENT_ID, nullptr, true, false};

void print_help() {
  print_output("usage: sensorpoke [OPTIONS] [--] TOPIC B1 B2 B3 B4 B5 B6 [B7 [B8]]\n"
               "Publishes the bytes B1 to B6 (each as hexadecimal text) on TOPIC with QoS 0\n"
               "to the MQTT broker, echoes the topic and the bytes, and exits; B7 and B8\n"
               "are only echoed. A TOPIC that begins with '-' follows \"--\". Exit status 0:\n"
               "the broker took the command; 1: it did not, or whether it did is not known\n"
               "(a line on standard error says why); 2: a command line that cannot run.\n");
  print_option_help(PUBLISHER_RULES);
  print_output("Manual: man sensorpoke (sensorpoke.1.html in the Windows zip).\n");
}

void print_version() {
  print_output("sensorpoke %s (broker %s:%u, client id %s)\n", PROGRAM_VERSION, link_broker_text(),
               static_cast<unsigned>(link_broker_port()), PUBLISHER_CLIENT_ID);
}

// Standard output takes the echo and the line for an answer that is no
// CONNACK. A reader that has gone or a full device must not stop the
// command: the run goes on and tells it once at the end.
constexpr std::string_view NOT_CONNACK_LINE = "Error\n";

// The topic, and the first value on its line, then one value a line: all
// in one write, as they are all there at once.
void echo_command(const char* topic, std::span<const std::uint8_t> values) {
  gather_output(true);
  write_output(topic, std::strlen(topic));
  for (const std::uint8_t value : values) {
    print_output("%u\n", static_cast<unsigned>(value));
  }
  gather_output(false);
}

void report_output_error() {
  const int echo_error = output_lost_reason();
  if (echo_error != 0) {
    // Not a failure of the command: told beside the first failure, if any.
    print_diagnostic(Severity::WARNING,
                     "sensorpoke: the echo could not be written to standard output (%s)",
                     std::strerror(echo_error));
  }
}

// What goes wrong first in the run is kept in run_publisher's RunFailure,
// which the steps below take: each notes its failure where it finds it,
// and stops there.

// How the broker dropped the connection before it took the command. A
// reset means the broker threw away bytes of ours unread: it dropped this
// client while they were on their way, as a broker does when another
// client connects with the same name. An end in order tells nothing of
// why.
void dropped_before_taken(RunFailure& run_failure, const char* how) {
  note_failure(run_failure, "the broker dropped the connection before it took the command (%s)",
               how);
}

void ended_before_publish(RunFailure& run_failure) {
  dropped_before_taken(run_failure, "it had ended the connection before the PUBLISH");
}

// The broker's answer to the CONNECT as the link hands it over: the
// context of the getter that reads it.
struct Answer {
  // How many bytes came; tells a silent broker from an answer that is not
  // a CONNACK.
  std::int32_t bytes = 0;
  // The first bytes as they came: read_packet stores the length field
  // again in its shortest form, so a field that runs past four bytes shows
  // only here.
  std::array<std::uint8_t, 5> head{};
};

void keep_answer_head(Answer& answer, const std::uint8_t* received, std::int32_t count) {
  for (std::int32_t i = 0; i < count && answer.bytes + i < std::ssize(answer.head); ++i) {
    answer.head[static_cast<std::size_t>(answer.bytes) + static_cast<std::size_t>(i)] = received[i];
  }
}

bool answer_malformed(const Answer& answer) {
  const auto have = std::min(static_cast<std::size_t>(answer.bytes), answer.head.size());
  return check_frame(std::span(answer.head).first(have)).state == FRAME_MALFORMED;
}

// The getter read_packet is given, on an Answer: all `count` bytes, across
// as many link reads as it takes (a CONNACK may come in several segments,
// however far apart), unless one read waits its second out or the
// connection ends.
std::int32_t read_whole_answer(void* context, std::uint8_t* buffer, std::int32_t count) {
  Answer& answer = *static_cast<Answer*>(context);
  std::int32_t got = 0;
  while (got < count) {
    const std::int32_t received = link_read_within(buffer + got, count - got, ANSWER_WAIT_MS);
    if (received == 0) {
      break;
    }
    keep_answer_head(answer, buffer + got, received);
    answer.bytes += received;
    got += received;
  }
  return got;
}

// Why read_packet gave `type` rather than CONNACK, from what it left in the
// packet buffer: the header byte and the length field it stored.
void answer_failure(RunFailure& run_failure, ConstPacketView packet, std::int32_t type,
                    const Answer& answer) {
  const LinkStatus status = link_status();
  const bool ended = status == LINK_CLOSED || status == LINK_BROKEN;
  if (answer.bytes == 0) {
    note_failure(run_failure, "%s",
                 ended ? "the broker ended the connection without an answer"
                       : "no answer from the broker in time");
    return;
  }
  if (answer_malformed(answer)) {
    note_failure(run_failure,
                 "the broker's answer is malformed (its remaining length runs past four bytes)");
    return;
  }
  if (type != RC_FAILURE) {
    note_failure(run_failure, "the broker's answer is not a CONNACK (packet type %d)", type);
    return;
  }
  const FrameCheck frame = check_frame(packet);
  if (frame.state == FRAME_REFUSED) {
    note_failure(run_failure,
                 "the broker's answer is too long (remaining length %d, more than a %d-byte "
                 "packet holds)",
                 frame.remaining, static_cast<int>(PACKET_BUFFER_SIZE));
    return;
  }
  note_failure(run_failure, "%s",
               ended ? "the broker's answer ended before its announced length"
                     : "the broker's answer did not reach its announced length in time");
}

// The standard's words for a refusal, or a word for a code it does not name.
const char* return_code_meaning(std::uint8_t return_code) {
  const char* meaning = connack_return_code_meaning(return_code);
  return meaning[0] != '\0' ? meaning : "a code MQTT 3.1.1 does not name";
}

// Prints "Error" unless the broker's first answer is a CONNACK. Whatever
// the answer, the run goes on.
void test_connack(RunFailure& run_failure, PacketView packet) {
  Answer answer{};
  const std::int32_t type = read_packet(packet, ByteSource{read_whole_answer, &answer});
  // A malformed answer is no CONNACK, whatever its first byte says.
  if (type != CONNACK || answer_malformed(answer)) {
    write_output(NOT_CONNACK_LINE.data(), NOT_CONNACK_LINE.size());
    answer_failure(run_failure, packet, type, answer);
    return;
  }
  std::uint8_t return_code = 0;
  if (decode_connack(packet, return_code) == 0) {
    note_failure(run_failure, "the broker's CONNACK carries no return code");
    return;
  }
  if (return_code != 0) {
    note_failure(run_failure, "the broker refused the connection, return code %d (%s)", return_code,
                 return_code_meaning(return_code));
  }
}

// The CONNECT carries the password, if any: the packet and the password
// are cleared once it has gone.
void send_connect(RunFailure& run_failure, PacketView packet, ProgramOptions& options) {
  const std::int32_t length =
      encode_connect(packet, login_connect_options(options, PUBLISHER_KEEP_ALIVE_SECONDS));
  const std::int32_t sent = link_send(packet.data(), length);
  clear_secret(packet);
  clear_secret(options.password.bytes);
  options.password.length = 0;
  if (!sent_whole(sent, length)) {
    note_failure(run_failure, "sending the CONNECT to the broker failed");
  }
}

int topic_length_for_report(const char* topic) {
  const std::size_t length = std::strlen(topic);
  constexpr std::size_t largest = 0x7FFFFFFF;
  // GCOVR_EXCL_BR_START: no argument comes near 2 GiB (Linux caps one at 128 KiB)
  return static_cast<int>(length < largest ? length : largest);
  // GCOVR_EXCL_BR_STOP
}

// Whether the topic breaks a rule of MQTT's for topic names; notes which.
bool topic_failure(RunFailure& run_failure, const char* topic) {
  // The topic's bytes as the wire takes them; char and unsigned char share
  // their representation.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(topic), std::strlen(topic));
  const TopicCheck check = check_topic_name(bytes);
  const auto character = static_cast<unsigned>(check.character);
  switch (check.rule) {
  case TOPIC_VALID:
    return false;
  case TOPIC_EMPTY:
    note_failure(run_failure, "the topic is empty, and a topic name needs at least one character: "
                              "the broker will drop the command");
    break;
  case TOPIC_WILDCARD:
    note_failure(run_failure,
                 "the topic holds the wildcard '%c' (byte %d), which a topic name must not: the "
                 "broker will drop the command",
                 static_cast<char>(check.byte), check.at);
    break;
  case TOPIC_NOT_UTF8:
    note_failure(run_failure,
                 "the topic is not valid UTF-8 (from byte %d), which a topic name must be: the "
                 "broker will drop the command",
                 check.at);
    break;
  case TOPIC_HOLDS_NUL:
    note_failure(run_failure,
                 "the topic holds a NUL character (byte %d), which a topic name must not: the "
                 "broker will drop the command",
                 check.at);
    break;
  case TOPIC_CONTROL:
    if (check.character == '\r') {
      note_failure(run_failure,
                   "the topic holds a carriage return (byte %d), as a file with Windows line "
                   "endings leaves, which a topic name must not: the broker will drop the command",
                   check.at);
    } else {
      note_failure(run_failure,
                   "the topic holds the control character U+%04X (byte %d), which a topic name "
                   "must not: the broker will drop the command",
                   character, check.at);
    }
    break;
  case TOPIC_NONCHARACTER:
    note_failure(run_failure,
                 "the topic holds the non-character U+%04X (from byte %d), which a topic name "
                 "must not: the broker will drop the command",
                 character, check.at);
    break;
  case TOPIC_RESERVED:
    note_failure(run_failure, "the topic starts with '$' (byte 1), which only the broker's own "
                              "topics do: the broker will drop the command");
    break;
  }
  return true;
}

// Converts every byte argument, echoes them, then publishes the first six
// on `wire_topic` (the topic as the broker gets it, which on some systems
// is not the echoed text).
// The one call passes both topics by name from the run's arguments.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void publish_command(RunFailure& run_failure, const char* echo_topic, const char* wire_topic,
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
    note_failure(run_failure,
                 "the topic of %d bytes is too long to publish (at most %d): nothing sent",
                 topic_length_for_report(wire_topic), MAX_TOPIC_LENGTH);
    return;
  }
  if (topic_failure(run_failure, wire_topic)) {
    return;
  }
  // A send that fails on a reset tells the same: the broker had gone.
  if (ended_before || (published == PUBLISH_SEND_FAILED && link_status() == LINK_BROKEN)) {
    ended_before_publish(run_failure);
    return;
  }
  if (published == PUBLISH_SEND_FAILED) {
    note_failure(run_failure, "sending the PUBLISH to the broker failed");
  }
}

// What became of the PINGREQ sent after the PUBLISH.
enum PingAnswer : std::int32_t {
  PING_ANSWERED = 0,    // its PINGRESP came: the broker had read the PUBLISH
  PING_ENDED = 1,       // the connection ended or broke first
  PING_NOT_IN_TIME = 2, // no PINGRESP within PINGRESP_WAIT_MS
  PING_NOT_SENT = 3,    // the connection took only part of it
  PING_SKIPPED = 4,     // the run had failed already: nothing to prove
};

// The getter read_packet is given while the run waits for the PINGRESP,
// on the moment that wait ends: all `count` bytes unless the wait runs out
// or the connection ends.
std::int32_t read_before_ping_due(void* context, std::uint8_t* buffer, std::int32_t count) {
  const auto& ping_due = *static_cast<const std::chrono::steady_clock::time_point*>(context);
  std::int32_t got = 0;
  while (got < count) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(ping_due - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    const std::int32_t received =
        link_read_within(buffer + got, count - got, static_cast<std::int32_t>(left.count()));
    if (received == 0) {
      break;
    }
    got += received;
  }
  return got;
}

// After read_packet refused a packet too long for the buffer, reads its
// body past; false when that was not the failure or the body did not come.
bool skip_refused_body(PacketView packet, ByteSource source) {
  const FrameCheck frame = check_frame(packet);
  if (frame.state != FRAME_REFUSED) {
    return false;
  }
  for (std::int32_t left = frame.remaining; left > 0;) {
    const std::int32_t got =
        source.get(source.context, packet.data(), std::min(left, PACKET_BUFFER_SIZE));
    if (got == 0) {
      return false;
    }
    left -= got;
  }
  return true;
}

// Sends a PINGREQ and waits for its PINGRESP, reading past whatever the
// broker sends before it.
PingAnswer ping_after_command(const RunFailure& run_failure) {
  if (run_failure.happened) {
    return PING_SKIPPED;
  }
  PacketBuffer packet{};
  const std::int32_t length = encode_pingreq(packet);
  if (!sent_whole(link_send(packet.data(), length), length)) {
    return link_status() == LINK_UP ? PING_NOT_SENT : PING_ENDED;
  }
  // The wait for the PINGRESP ends here, for every read that serves it.
  auto ping_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(PINGRESP_WAIT_MS);
  const ByteSource source{read_before_ping_due, &ping_due};
  for (;;) {
    // A read that brings no header byte must not find the last packet's.
    packet = {};
    const std::int32_t type = read_packet(packet, source);
    if (type == PINGRESP) {
      return PING_ANSWERED;
    }
    if (type == RC_FAILURE && !skip_refused_body(packet, source)) {
      return link_status() == LINK_UP ? PING_NOT_IN_TIME : PING_ENDED;
    }
  }
}

// The command counts as taken only when the PINGRESP came; then the
// connection is ended in order, whatever the end shows.
void finish_command(RunFailure& run_failure, const char* client_id) {
  const PingAnswer ping = ping_after_command(run_failure);
  // With the PINGRESP in (or the run failed already) how the connection
  // ends tells nothing more: it is only ended in order.
  const bool told = ping == PING_ANSWERED || ping == PING_SKIPPED;
  const LinkEnding ending = told ? link_end(FINISH_WAIT_MS) : link_finish(FINISH_WAIT_MS);
  switch (ping) {
  case PING_ANSWERED:
  case PING_SKIPPED:
    return;
  case PING_NOT_IN_TIME:
    return note_failure(run_failure,
                        "the broker did not answer the PINGREQ within %d s of the command, so "
                        "whether it took the command is not known",
                        static_cast<int>(PINGRESP_WAIT_MS / 1000));
  case PING_NOT_SENT:
    return note_failure(run_failure, "sending the PINGREQ to the broker failed");
  case PING_ENDED:
    break;
  }
  if (ending == LINK_ENDING_RESET) {
    return note_failure(run_failure,
                        "the broker dropped the connection before it took the command (a reset "
                        "after the PUBLISH); another client connected as \"%s\" at the same "
                        "moment is the usual cause",
                        client_id);
  }
  dropped_before_taken(run_failure, "it ended the connection before this end did");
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

int refuse_command_line() {
  print_usage();
  return EXIT_USAGE;
}

// TLS's failure is the cause of whatever the run saw after it (an answer
// that never came): its line takes the place of the run's first.
void note_tls_failure(RunFailure& run_failure) {
  run_failure = {};
  note_failure(run_failure, "TLS with the broker at %s failed: %s", link_broker_endpoint(),
               link_tls_failure());
}

// The broker's line, with what the link tells of its failed open where that
// says more than the host.
void note_unreachable(RunFailure& run_failure) {
  if (*link_tls_failure() != '\0') {
    note_tls_failure(run_failure);
  } else if (link_unresolved()) {
    note_failure(run_failure, "the broker's host %s does not resolve (%s)", link_broker_text(),
                 link_open_failure());
  } else if (link_failure_beyond_host()) {
    note_failure(run_failure, "broker at %s not reachable (%s)", link_broker_endpoint(),
                 link_open_failure());
  } else {
    note_failure(run_failure, "broker at %s not reachable", link_broker_endpoint());
  }
}

int run_publisher(int argc, const char* const* argv) {
  return run_publisher(argc, argv, argv);
}

// Nothing but a whole command opens the link: a connection under the
// client identifier can cost a run that overlaps this one its command.
// The options are read in their wire form (UTF-8), as the broker gets the
// user name.
int run_publisher(int argc, const char* const* argv, const char* const* wire_argv) {
  prepare_output();
  ProgramOptions options{};
  const OptionsOutcome outcome = parse_options(PUBLISHER_RULES, argc, wire_argv, options);
  if (outcome != OPTIONS_RUN) {
    return answer_without_running(PUBLISHER_RULES, outcome, print_help, print_version);
  }
  const int topic_at = options.first_operand;
  // The operands counted as a command line of their own, the program's name first.
  if (!publishes_with(argc - topic_at + 1)) {
    clear_secret(options.password.bytes);
    return refuse_command_line();
  }
  RunFailure run_failure{};
  link_set_broker(options.host, options.port);
  // The PUBLISH that follows the CONNACK, and the end that follows the
  // PINGRESP, carry their acknowledgements; the PINGREQ goes out right
  // behind the PUBLISH, which the broker does not answer.
  link_set_quick_acks(false);
  link_set_no_delay(true);
  link_set_tls(options.tls);
  link_open();
  if (link_status() != LINK_UP) {
    note_unreachable(run_failure);
  }
  PacketBuffer packet{};
  send_connect(run_failure, packet, options);
  test_connack(run_failure, packet);
  const auto byte_texts = std::span<const char* const>(
      argv + topic_at + 1, static_cast<std::size_t>(argc - topic_at - 1));
  publish_command(run_failure, argv[topic_at], wire_argv[topic_at], byte_texts);
  finish_command(run_failure, options.client_id);
  link_close();
  report_output_error();
  // A broker that refused the client certificate after the handshake.
  if (run_failure.happened && *link_tls_failure() != '\0') {
    note_tls_failure(run_failure);
  }
  if (run_failure.happened) {
    print_diagnostic(Severity::FAILURE, "sensorpoke: %s", run_failure.line.data());
    return EXIT_NOT_DELIVERED;
  }
  return EXIT_DELIVERED;
}
