// sensorpoke, the command publisher: one MQTT session as client
// COMMAND_CLIENT_ID (by default "pubme"), one QoS 0 PUBLISH of six payload bytes taken from the
// command line, an echo of the topic and the byte values on standard output, and an exit status
// that says whether the command reached the broker.
#pragma once

#include <cstdint>
#include <span>

#include "mqtt.hpp"
#include "options.hpp"
#include "program_settings.hpp"

inline constexpr const char* PUBLISHER_CLIENT_ID = COMMAND_CLIENT_ID;
inline constexpr std::uint16_t PUBLISHER_KEEP_ALIVE_SECONDS = 20;
// Byte arguments beyond the published six are converted and echoed only.
inline constexpr std::int32_t MAX_BYTE_ARGUMENTS = 8;
// The program's name, the topic and six to eight bytes.
inline constexpr int MIN_ARGUMENT_COUNT = 2 + PUBLISH_PAYLOAD_SIZE;
inline constexpr int MAX_ARGUMENT_COUNT = 2 + MAX_BYTE_ARGUMENTS;

// Header byte, two remaining-length bytes, the topic's length field and
// the payload leave this much of the packet buffer for the topic.
inline constexpr int MAX_TOPIC_LENGTH = PACKET_BUFFER_SIZE - 3 - 2 - PUBLISH_PAYLOAD_SIZE;

// The CONNACK test waits this long for each piece of the broker's answer.
inline constexpr std::int32_t ANSWER_WAIT_MS = 1000;
// After the PUBLISH, how long the run waits for the PINGRESP to the
// PINGREQ that follows it: a broker handles a connection's packets in
// order, so that answer shows that it read the PUBLISH in a live session.
inline constexpr std::int32_t PINGRESP_WAIT_MS = 10000;
// Then how long the run waits for the broker to end the connection in
// answer to ours: about one round trip on a working broker.
inline constexpr std::int32_t FINISH_WAIT_MS = 2000;

// 0: CONNACK 0 came, the whole PUBLISH was sent, and the broker answered
// the PINGREQ sent after it, so it had read the PUBLISH.
inline constexpr int EXIT_DELIVERED = 0;
inline constexpr int EXIT_NOT_DELIVERED = 1;
inline constexpr int EXIT_USAGE = EXIT_BAD_OPTIONS; // a command line that cannot run
inline constexpr int EXIT_ANSWERED = 0;             // --help or --version

// One byte from hexadecimal text, by the rules of strtol with base 16 and a
// 32-bit long, keeping the low eight bits. Never rejects a text: no digits
// give 0. A null pointer gives 0 too.
std::uint8_t parse_hex_byte(const char* text);

enum PublishResult : std::int32_t {
  PUBLISH_SENT = 0,           // the connection took the whole packet
  PUBLISH_TOPIC_TOO_LONG = 1, // the packet would not fit: nothing sent
  PUBLISH_SEND_FAILED = 2,    // send failed or took only part of it
};

// Encodes the PUBLISH of `topic` (NUL-terminated, used byte for byte) and
// `payload` into a buffer of its own and hands it to the link.
PublishResult publish_payload(const char* topic,
                              std::span<const std::uint8_t, PUBLISH_PAYLOAD_SIZE> payload);

// The MQTT rules for a topic name that a broker drops a client for.
// A topic that breaks one of them still goes out as given, and the run
// says which rule and where.
enum TopicRule : std::int32_t {
  TOPIC_VALID = 0,
  TOPIC_EMPTY = 1,     // at least one character
  TOPIC_WILDCARD = 2,  // no '+' or '#'
  TOPIC_NOT_UTF8 = 3,  // well-formed UTF-8
  TOPIC_HOLDS_NUL = 4, // no U+0000
  // No control character (U+0001-U+001F, U+007F-U+009F): mosquitto takes
  // the PUBLISH for a malformed packet and closes the connection.
  TOPIC_CONTROL = 5,
  // No non-character (U+FDD0-U+FDEF, and U+xFFFE, U+xFFFF of every plane).
  TOPIC_NONCHARACTER = 6,
  // No '$' first: such topics are the broker's own (MQTT 3.1.1, 4.7.2),
  // and a broker does not deliver a client's PUBLISH on one.
  TOPIC_RESERVED = 7,
};

struct TopicCheck {
  TopicRule rule;
  std::int32_t at;         // the first byte that breaks it, counted from 1; 0 for none or empty
  std::uint8_t byte;       // that byte
  std::uint32_t character; // the character that starts there, for the character rules
};

// The first rule that `topic` breaks, at the first byte that breaks one.
TopicCheck check_topic_name(std::span<const std::uint8_t> topic);

// The whole run of the program; returns its exit status. The topic goes
// to the broker as argv gives it.
int run_publisher(int argc, const char* const* argv);
// The same, with every argument also given as the broker gets it
// (`wire_argv`, the Windows entry's UTF-8), apart from the echoed argv.
int run_publisher(int argc, const char* const* argv, const char* const* wire_argv);
// The usage line and EXIT_USAGE, for a command line that cannot run.
int refuse_command_line();
