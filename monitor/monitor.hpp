// sensorwatch: the sensor monitor. It connects as client MONITOR_CLIENT_ID
// (by default "123456"), subscribes to the three result topics of the
// gateway GATEWAY_ADDRESS (by default 546C0E83455C) and prints one line on
// standard output for every report that arrives, until its link to the
// broker is down; then it says so on standard error and exits with 1.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string_view>

#include "link.hpp"
#include "mqtt.hpp"
#include "program_settings.hpp"

inline constexpr std::int32_t REPORT_SIZE = 9;
inline constexpr std::int32_t TEMPERATURE_OFFSET = 1000;
inline constexpr std::int32_t LOOP_PAUSE_MS = 10;
inline constexpr std::uint16_t KEEP_ALIVE_SECONDS = 20;
inline constexpr const char* CLIENT_ID = MONITOR_CLIENT_ID;

// Texts joined at compile time from the build's settings, NUL-terminated
// within `Room`; a text that does not fit stops the build (its write past
// the end is no constant).
template <std::size_t Room>
consteval std::array<char, Room> joined_text(std::initializer_list<std::string_view> parts) {
  std::array<char, Room> text{};
  std::size_t at = 0;
  for (const std::string_view part : parts) {
    for (const char c : part) {
      text[at++] = c;
    }
  }
  text[at] = '\0';
  return text;
}

// The gateway's address and a result topic's own part, such as
// "546C0E83455C" and "/LIGHT/RES".
inline constexpr std::size_t TOPIC_ROOM = 32;
inline constexpr std::array LIGHT_TOPIC_TEXT =
    joined_text<TOPIC_ROOM>({GATEWAY_ADDRESS, "/LIGHT/RES"});
inline constexpr std::array TEMPERATURE_TOPIC_TEXT =
    joined_text<TOPIC_ROOM>({GATEWAY_ADDRESS, "/TEMPERATURE/RES"});
inline constexpr std::array IO_TOPIC_TEXT = joined_text<TOPIC_ROOM>({GATEWAY_ADDRESS, "/IO/RES"});
inline constexpr const char* LIGHT_TOPIC = LIGHT_TOPIC_TEXT.data();
inline constexpr const char* TEMPERATURE_TOPIC = TEMPERATURE_TOPIC_TEXT.data();
inline constexpr const char* IO_TOPIC = IO_TOPIC_TEXT.data();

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

// Lines on standard error.

// How much a line on standard error weighs, as the journal's priorities: a
// failure ends the run, a warning does not.
enum class Severity : std::int32_t { FAILURE = 3, WARNING = 4 };

// Writes `line` (without its newline) and a newline on standard error in
// one piece, behind the journal's priority prefix ("<3>", "<4>") when
// standard error is the journal (link_error_is_journal), as it is under the
// systemd unit.
void write_diagnostic(Severity severity, const char* line);

// Room for the longest line on standard error: a refused PUBLISH's topic,
// every byte of a packet buffer escaped as \xHH, and its words.
inline constexpr std::size_t DIAGNOSTIC_ROOM = 1024;

// Every line the monitor writes on standard error goes through here: the
// line that `format` and `values` make by printf's rules, written by
// write_diagnostic.
template <typename... Values>
void print_diagnostic(Severity severity, const char* format, Values... values) {
  if constexpr (sizeof...(Values) == 0) {
    write_diagnostic(severity, format);
  } else {
    std::array<char, DIAGNOSTIC_ROOM> line{};
    std::snprintf(line.data(), line.size(), format, values...);
    write_diagnostic(severity, line.data());
  }
}

// Report layouts.

// Appends pieces to a report line, never past its end.
struct LineWriter {
  ReportLine line;
  std::size_t used;
};

// Writes what follows "Status: N", the part each layout has of its own.
using TailWriter = void (*)(LineWriter& writer, const std::uint8_t* payload);
void write_light_tail(LineWriter& writer, const std::uint8_t* payload);
void write_temperature_tail(LineWriter& writer, const std::uint8_t* payload);
void write_io_tail(LineWriter& writer, const std::uint8_t* payload);

// One report layout: the topic it arrives on (subscribed to, and searched
// for inside a received topic), its name in the notice for a short report,
// and its tail. A row takes all three, so that one left without its tail
// (a null pointer at run time) does not compile.
struct ReportLayout {
  // The two texts differ in kind (a topic with slashes, a one-word name),
  // and the report table's tests check each row's topic and name.
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
  consteval ReportLayout(const char* topic_filter, const char* kind_name, TailWriter tail_writer)
      : topic(topic_filter), kind(kind_name), tail(tail_writer) {}

  const char* topic;
  const char* kind;
  TailWriter tail;
};

// Everything else about the layouts comes from this table: how many
// subscriptions there are and in which order, which row a received topic
// picks (the first that matches) and which printer it runs.
inline constexpr std::array REPORT_LAYOUTS{
    ReportLayout{LIGHT_TOPIC, "light", write_light_tail},
    ReportLayout{TEMPERATURE_TOPIC, "temperature", write_temperature_tail},
    ReportLayout{IO_TOPIC, "IO", write_io_tail},
};
inline constexpr std::int32_t REPORT_TOPIC_COUNT = static_cast<std::int32_t>(REPORT_LAYOUTS.size());

// Texts compared by their characters: the build's checks below hold under
// every compiler flag, where comparing addresses might not be a constant.
consteval bool same_text(const char* a, const char* b) {
  std::size_t i = 0;
  while (a[i] != '\0' && a[i] == b[i]) {
    ++i;
  }
  return a[i] == b[i];
}

// The row whose topic is `topic`, or -1.
consteval std::int32_t report_row(const char* topic) {
  for (std::size_t row = 0; row < REPORT_LAYOUTS.size(); ++row) {
    if (same_text(REPORT_LAYOUTS[row].topic, topic)) {
      return static_cast<std::int32_t>(row);
    }
  }
  return -1;
}

// A second row with a topic already on the table could never be picked.
consteval bool report_topics_distinct() {
  for (std::size_t row = 0; row < REPORT_LAYOUTS.size(); ++row) {
    if (report_row(REPORT_LAYOUTS[row].topic) != static_cast<std::int32_t>(row)) {
      return false;
    }
  }
  return true;
}
static_assert(report_topics_distinct(), "two report layouts share a topic");

inline constexpr std::int32_t LIGHT_ROW = report_row(LIGHT_TOPIC);
inline constexpr std::int32_t TEMPERATURE_ROW = report_row(TEMPERATURE_TOPIC);
inline constexpr std::int32_t IO_ROW = report_row(IO_TOPIC);
static_assert(LIGHT_ROW >= 0 && TEMPERATURE_ROW >= 0 && IO_ROW >= 0,
              "a named report topic has no row in REPORT_LAYOUTS");

// The first row whose topic occurs inside the topic's `topic_length`
// bytes (and nowhere beyond them), or -1.
std::int32_t find_report_topic(const std::uint8_t* topic, std::int32_t topic_length);

// Writes row's report line, newline included, into `line` and returns its
// length; -1 when payload_length < REPORT_SIZE, without reading the payload.
// `row` is one of REPORT_LAYOUTS.
std::int32_t format_report(std::int32_t row, const std::uint8_t* payload,
                           std::int32_t payload_length, ReportLine line);

// Prints row's line on standard output and flushes it. A short payload
// prints nothing there and one notice on standard error.
void print_report(std::int32_t row, const std::uint8_t* payload, std::int32_t payload_length);

// The layouts by name.
inline std::int32_t format_light_report(const std::uint8_t* payload, std::int32_t payload_length,
                                        ReportLine line) {
  return format_report(LIGHT_ROW, payload, payload_length, line);
}
inline std::int32_t format_temperature_report(const std::uint8_t* payload,
                                              std::int32_t payload_length, ReportLine line) {
  return format_report(TEMPERATURE_ROW, payload, payload_length, line);
}
inline std::int32_t format_io_report(const std::uint8_t* payload, std::int32_t payload_length,
                                     ReportLine line) {
  return format_report(IO_ROW, payload, payload_length, line);
}
inline void print_light_report(const std::uint8_t* payload, std::int32_t payload_length) {
  print_report(LIGHT_ROW, payload, payload_length);
}
inline void print_temperature_report(const std::uint8_t* payload, std::int32_t payload_length) {
  print_report(TEMPERATURE_ROW, payload, payload_length);
}
inline void print_io_report(const std::uint8_t* payload, std::int32_t payload_length) {
  print_report(IO_ROW, payload, payload_length);
}

// Decodes the PUBLISH in `buffer` and prints its report when its topic is on
// a row. Returns the row printed for, or -1 (not decodable, no row).
std::int32_t show_publish(ConstPacketView buffer);

// One notice on standard error for a PUBLISH too long for the buffer, whose
// first bytes the stream has kept at the buffer's start (STREAM_REFUSED_HEAD):
// its remaining length and, when they hold it, its topic.
void show_refused(ConstPacketView buffer, std::int32_t announced);

// Standard output. Every line goes out whole, in order: a standard output
// that is non-blocking and full is waited for (for room, a second at a
// time, for as long as the link is up), not taken for a failure.

// Leaves standard output unbuffered, so that what a write reports is what
// went out. Called once, before anything is written.
void prepare_output();

// Writes `length` bytes of `text`. False when they could not all go out: a
// failure (output_failure() says which) or a link that went down while
// standard output had no room.
bool write_output(const char* text, std::size_t length);

// The error of the write that failed, 0 while none has.
int output_failure();

// The longest time one write took since the last call; a write to an
// output that nobody reads holds the monitor up for as long.
std::chrono::steady_clock::duration take_output_stall();

// The broker's stream, read packet by packet in every phase.

// Where the reading of the stream stands between calls. The packet being
// assembled lies in the packet buffer; a refused packet's body is dropped
// before anything else is read, a refused PUBLISH's first bytes (its topic)
// kept at the buffer's start on the way. After a malformed length field
// nothing more is read.
struct PacketStream {
  ByteGetter getter = nullptr;                        // link_read in the program
  bool (*waiting)() = nullptr;                        // link_bytes_waiting in the program
  bool (*up)() = nullptr;                             // whether the link still serves
  std::int32_t have = 0;                              // bytes of the packet in the buffer
  std::int32_t drop_left = 0;                         // refused body bytes still to drop
  std::int32_t refused_type = 0;                      // the refused packet's type
  std::int32_t refused_length = 0;                    // and its remaining length
  std::int32_t head = -1;                             // its first bytes kept so far; -1: none due
  bool malformed = false;                             // a length field ran past four bytes
  std::chrono::steady_clock::time_point last_heard{}; // the last byte from the broker
};

enum StreamState : std::int32_t {
  STREAM_QUIET = 0,        // the read's wait passed with nothing
  STREAM_PENDING = 1,      // bytes came; the packet, or the drop, goes on
  STREAM_REFUSED = 2,      // a packet too long for the buffer: its body is dropped
  STREAM_PACKET = 3,       // a whole packet is in the buffer
  STREAM_REFUSED_HEAD = 4, // a refused PUBLISH's first bytes are at the buffer's start
  STREAM_MALFORMED = 5,    // a length field with a fifth byte: the stream cannot go on
};

struct StreamRead {
  StreamState state;
  std::int32_t type;      // the packet type, for STREAM_PACKET and the refusals
  std::int32_t announced; // the remaining length, likewise
};

// An exchange waits no longer than this for its answer in all, however its
// bytes trickle in: the broker hears from the loop at least this often.
inline constexpr std::chrono::seconds ANSWER_READ_LIMIT{KEEP_ALIVE_SECONDS / 2};

PacketStream make_packet_stream(ByteGetter getter, bool (*waiting)(), bool (*up)());

// Takes the stream one step on: at most one read of the getter for the
// header byte with the first length byte, one for each further length byte
// and one for the body, none of them repeated after a read that found
// nothing. A refused body is dropped in the buffer's steps, the first with
// the getter's wait and the others while bytes are waiting.
StreamRead read_stream(PacketStream& stream, PacketView buffer);

// Reads on until a whole packet, a refused PUBLISH's first bytes or a
// malformed length is in the buffer, a read between packets finds nothing
// within its wait, the link is down, or ANSWER_READ_LIMIT has passed.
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
  std::int32_t unanswered = 0;
  std::chrono::steady_clock::time_point last_sent{};      // the latest PINGREQ
  std::chrono::steady_clock::time_point awaiting_since{}; // the oldest unanswered one
};

// One pass's reading: the next packet, or more when a PINGRESP is followed
// by bytes already waiting, since a PINGRESP is not a report and a report
// behind it should not wait a pass. Each PINGRESP read is noted in `ping`.
// The last read is returned.
StreamRead read_pass(PacketBuffer& buffer, PacketStream& stream, PingState& ping);

// Reads, prints and pings until the link is down: the link saw the end of
// the stream or an error, never came up, the broker sent a malformed length
// field, or nothing at all has come from the broker for the keep-alive
// since a PINGREQ that awaits its answer, and nothing is waiting to be read
// either. Then one line on standard error, fitted to what start_session
// returned (`session`) and to a standard output that held the monitor up
// past the keep-alive, and EXIT_LINK_DOWN. A report line that cannot be
// written ends it too, with EXIT_OUTPUT_FAILED.
int run_receive_loop(PacketBuffer& buffer, PacketStream& stream, std::int32_t session);
