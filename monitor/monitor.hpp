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
inline constexpr char CLIENT_ID[] = "123456";

inline constexpr char LIGHT_TOPIC[] = "546C0E83455C/LIGHT/RES";
inline constexpr char TEMPERATURE_TOPIC[] = "546C0E83455C/TEMPERATURE/RES";
inline constexpr char IO_TOPIC[] = "546C0E83455C/IO/RES";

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
// The exit status when standard output no longer takes the lines.
inline constexpr int EXIT_OUTPUT_FAILED = 2;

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

// The broker's stream, read packet by packet in every phase.

// Where the reading of the stream stands between calls. The packet being
// assembled lies in the packet buffer; a refused packet's body is dropped
// before anything else is read.
struct PacketStream {
  ByteGetter getter;                                // link_read in the program
  bool (*waiting)();                                // link_bytes_waiting in the program
  std::int32_t have;                                // bytes of the packet in the buffer
  std::int32_t announced;                           // its remaining length, -1 until known
  std::int32_t size;                                // header and body, once announced
  std::int32_t drop_left;                           // refused body bytes still to drop
  std::chrono::steady_clock::time_point last_heard; // the last byte from the broker
};

enum StreamState : std::int32_t {
  STREAM_QUIET = 0,   // the read's wait passed with nothing
  STREAM_PENDING = 1, // bytes came; the packet, or the drop, goes on
  STREAM_REFUSED = 2, // a packet too long for the buffer: its body is dropped
  STREAM_PACKET = 3,  // a whole packet is in the buffer
};

struct StreamRead {
  StreamState state;
  std::int32_t type;      // the packet type, for STREAM_PACKET and STREAM_REFUSED
  std::int32_t announced; // the remaining length, likewise
};

// An exchange waits no longer than this for its answer in all, however its
// bytes trickle in: the broker hears from the loop at least this often.
inline constexpr std::chrono::seconds ANSWER_READ_LIMIT{KEEP_ALIVE_SECONDS / 2};

PacketStream make_packet_stream(ByteGetter getter, bool (*waiting)());

// Takes the stream one step on: at most one read of the getter for the
// header byte with the first length byte, one for each further length byte
// and one for the body, none of them repeated after a read that found
// nothing.
StreamRead read_stream(PacketStream& stream, PacketView buffer);

// Reads on until a whole packet is in the buffer, a read finds nothing
// within its wait, or ANSWER_READ_LIMIT has passed.
StreamRead read_answer(PacketStream& stream, PacketView buffer);

// The program's stretches, in order, all on the one packet buffer and the
// one stream.

// Opens the link, sends the CONNECT and reads the answer. Prints "Unable to
// connect, return code N" for a refusal. Returns the CONNACK's return code,
// SESSION_NO_RETURN_CODE or SESSION_NO_CONNACK.
std::int32_t start_session(PacketBuffer& buffer, PacketStream& stream);

// The three SUBSCRIBE/SUBACK exchanges; prints "granted qos != 0, N" for a
// first granted entry other than 0. A report that arrives where a SUBACK is
// awaited is printed, and the exchange reads on for its SUBACK.
void subscribe_all(PacketBuffer& buffer, PacketStream& stream);

// PINGREQs that await their PINGRESP. One goes out when none awaits; while
// some do, one more goes out each half keep-alive, so that a broker that is
// busy sending hears from the monitor well inside the keep-alive.
struct PingState {
  std::int32_t unanswered;
  std::chrono::steady_clock::time_point last_sent;      // the latest PINGREQ
  std::chrono::steady_clock::time_point awaiting_since; // the oldest unanswered one
};

// One pass's reading: the next packet, or more when a PINGRESP is followed
// by bytes already waiting, since a PINGRESP is not a report and a report
// behind it should not wait a pass. Each PINGRESP read is noted in `ping`.
// The last read is returned.
StreamRead read_pass(PacketBuffer& buffer, PacketStream& stream, PingState& ping);

// Reads, prints and pings until the link is down: the link saw the end of
// the stream or an error, never came up, or nothing at all has come from
// the broker for the keep-alive since a PINGREQ that awaits its answer.
// Then one line on standard error and EXIT_LINK_DOWN. A report line that
// cannot be written ends it too, with EXIT_OUTPUT_FAILED.
int run_receive_loop(PacketBuffer& buffer, PacketStream& stream);
