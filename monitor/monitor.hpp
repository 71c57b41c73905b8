// sensorwatch: the sensor monitor. It connects as client "123456",
// subscribes to the gateway's three result topics and prints one line on
// standard output for every report that arrives, until its link to the
// broker is down; then it says so on standard error and exits with 1.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "link.hpp"
#include "mqtt.hpp"

inline constexpr std::int32_t REPORT_SIZE = 9;
inline constexpr std::int32_t TEMPERATURE_OFFSET = 1000;
inline constexpr std::int32_t LOOP_PAUSE_MS = 10;
inline constexpr std::uint16_t KEEP_ALIVE_SECONDS = 20;
inline constexpr const char* CLIENT_ID = "123456";

inline constexpr const char* LIGHT_TOPIC = "546C0E83455C/LIGHT/RES";
inline constexpr const char* TEMPERATURE_TOPIC = "546C0E83455C/TEMPERATURE/RES";
inline constexpr const char* IO_TOPIC = "546C0E83455C/IO/RES";

// Rows of the subscription table: the order of the SUBSCRIBEs and the order
// in which a received topic is tried.
inline constexpr std::int32_t LIGHT_ROW = 0;
inline constexpr std::int32_t TEMPERATURE_ROW = 1;
inline constexpr std::int32_t IO_ROW = 2;
inline constexpr std::int32_t REPORT_TOPIC_COUNT = 3;
inline constexpr std::array<const char*, REPORT_TOPIC_COUNT> REPORT_TOPICS{
    LIGHT_TOPIC, TEMPERATURE_TOPIC, IO_TOPIC};

// Room for the longest line, "Rx Mac: ff ff ff ff ff ff Status: 255 , IO
// Number: 255 , IO State: 255\n" (71 bytes), with a margin.
inline constexpr std::int32_t REPORT_LINE_SIZE = 96;
using ReportLine = std::span<char, REPORT_LINE_SIZE>;

// What start_session learnt from the broker's first packet.
inline constexpr std::int32_t SESSION_NO_CONNACK = -2;     // something else, or nothing
inline constexpr std::int32_t SESSION_NO_RETURN_CODE = -1; // a CONNACK too short to carry one

// The exit status when the link to the broker is down.
inline constexpr int EXIT_LINK_DOWN = 1;

// Report topics and lines.

// The first row whose filter occurs inside the topic's `topic_length`
// bytes (and nowhere beyond them), or -1.
std::int32_t find_report_topic(const std::uint8_t* topic, std::int32_t topic_length);

// Each writes its report line, newline included, into `line` and returns its
// length; -1 when payload_length < REPORT_SIZE, without reading the payload.
std::int32_t format_light_report(const std::uint8_t* payload, std::int32_t payload_length,
                                 ReportLine line);
std::int32_t format_temperature_report(const std::uint8_t* payload, std::int32_t payload_length,
                                       ReportLine line);
std::int32_t format_io_report(const std::uint8_t* payload, std::int32_t payload_length,
                              ReportLine line);

// Each prints its line on standard output and flushes it. A short payload
// prints nothing there and one notice on standard error.
void print_light_report(const std::uint8_t* payload, std::int32_t payload_length);
void print_temperature_report(const std::uint8_t* payload, std::int32_t payload_length);
void print_io_report(const std::uint8_t* payload, std::int32_t payload_length);

// Decodes the PUBLISH in `buffer` and prints its report when its topic is on
// a row. Returns the row printed for, or -1 (not decodable, no row).
std::int32_t show_publish(ConstPacketView buffer);

// The program's stretches, in order, all on the one packet buffer.

// Opens the link, sends the CONNECT and reads one packet. Prints "Unable to
// connect, return code N" for a refusal. Returns the CONNACK's return code,
// SESSION_NO_RETURN_CODE or SESSION_NO_CONNACK.
std::int32_t start_session(PacketBuffer& buffer);

// The three SUBSCRIBE/SUBACK exchanges; prints "granted qos != 0, N" for a
// first granted entry other than 0.
void subscribe_all(PacketBuffer& buffer);

// Keeps at most one PINGREQ awaiting its PINGRESP.
struct PingState {
  bool awaiting = false;
  std::chrono::steady_clock::time_point sent_at{};
};

// Reads, prints and pings until the link is down: the link saw the end of
// the stream or an error, never came up, or a PINGREQ has gone unanswered
// for the keep-alive. Then one line on standard error and EXIT_LINK_DOWN.
int run_receive_loop(PacketBuffer& buffer);
