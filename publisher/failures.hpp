// What can go wrong in a run of sensorpoke, and the line on standard error
// that says so. Each line is one constant here, its text beside it: the
// list of failures and the list of their messages are the same list, and
// each row of the README's table of these lines is one of them.
#pragma once

#include <cstddef>
#include <cstdint>

// What fills the gaps of a line's text (a printf format), in order.
enum class Fill : std::int32_t {
  NOTHING,               // no gap
  BROKER,                // %s:%u, the built-in broker address and port
  DETAIL,                // %d, the failure's detail
  DETAIL_AND_BUFFER,     // %d %d, the detail and the packet buffer's size
  DETAIL_AND_TOPIC_ROOM, // %d %d, the detail and the most a topic may hold
  BYTE_AND_DETAIL,       // %c %d, the failure's byte and its detail
  CHARACTER_AND_DETAIL,  // %04X %d, the failure's character and its detail
  DROP_AND_HINT,         // %s%s, how the broker dropped us (a DropKind) and what that hints at
  FINISH_WAIT,           // %d, how long the run waits for the broker's end
  SYSTEM_ERROR,          // %s, the text of the error number in the detail
};

// The conversions, in order, that each Fill gives a text.
consteval const char* conversions_of(Fill fill) {
  switch (fill) {
  case Fill::NOTHING:
    return "";
  case Fill::BROKER:
    return "su";
  case Fill::DETAIL:
  case Fill::FINISH_WAIT:
    return "d";
  case Fill::DETAIL_AND_BUFFER:
  case Fill::DETAIL_AND_TOPIC_ROOM:
    return "dd";
  case Fill::BYTE_AND_DETAIL:
    return "cd";
  case Fill::CHARACTER_AND_DETAIL:
    return "Xd";
  case Fill::DROP_AND_HINT:
    return "ss";
  case Fill::SYSTEM_ERROR:
    return "s";
  }
  return "?";
}

// Whether the conversions in `text` (each '%' and the letter after it;
// "%%" is none) are `expected`, in that order.
consteval bool has_conversions(const char* text, const char* expected) {
  std::size_t next = 0;
  for (std::size_t i = 0; text[i] != '\0'; ++i) {
    if (text[i] != '%') {
      continue;
    }
    ++i;
    if (text[i] == '%') {
      continue;
    }
    // Zero fill and a width are no conversion of their own.
    while (text[i] >= '0' && text[i] <= '9') {
      ++i;
    }
    if (text[i] == '\0' || expected[next] != text[i]) {
      return false;
    }
    ++next;
  }
  return expected[next] == '\0';
}

// Not constexpr: a FailureLine whose text does not take what its Fill
// gives calls it, which stops the build.
void a_failure_text_does_not_match_its_fill();

struct FailureLine {
  consteval FailureLine(Fill gaps, const char* line_text) : fill(gaps), text(line_text) {
    if (!has_conversions(line_text, conversions_of(gaps))) {
      a_failure_text_does_not_match_its_fill();
    }
  }

  Fill fill;
  const char* text; // after "sensorpoke: ", without the newline
};

namespace failure {

inline constexpr FailureLine BROKER_UNREACHABLE{Fill::BROKER, "broker at %s:%u not reachable"};
inline constexpr FailureLine CONNECT_SEND_FAILED{Fill::NOTHING,
                                                 "sending the CONNECT to the broker failed"};
inline constexpr FailureLine NO_ANSWER{Fill::NOTHING, "no answer from the broker in time"};
inline constexpr FailureLine CONNECTION_ENDED{Fill::NOTHING,
                                              "the broker ended the connection without an answer"};
inline constexpr FailureLine ANSWER_NOT_CONNACK{
    Fill::DETAIL, "the broker's answer is not a CONNACK (packet type %d)"};
inline constexpr FailureLine ANSWER_TOO_LONG{
    Fill::DETAIL_AND_BUFFER,
    "the broker's answer is too long (remaining length %d, more than a %d-byte packet holds)"};
inline constexpr FailureLine ANSWER_CUT_SHORT{
    Fill::NOTHING, "the broker's answer ended before its announced length"};
inline constexpr FailureLine ANSWER_INCOMPLETE{
    Fill::NOTHING, "the broker's answer did not reach its announced length in time"};
inline constexpr FailureLine CONNACK_WITHOUT_CODE{Fill::NOTHING,
                                                  "the broker's CONNACK carries no return code"};
inline constexpr FailureLine CONNECTION_REFUSED{
    Fill::DETAIL, "the broker refused the connection, return code %d"};
inline constexpr FailureLine TOPIC_TOO_LONG{
    Fill::DETAIL_AND_TOPIC_ROOM,
    "the topic of %d bytes is too long to publish (at most %d): nothing sent"};
inline constexpr FailureLine TOPIC_EMPTY{Fill::NOTHING,
                                         "the topic is empty, and a topic name needs at least one "
                                         "character: the broker will drop the command"};
inline constexpr FailureLine TOPIC_WILDCARD{
    Fill::BYTE_AND_DETAIL, "the topic holds the wildcard '%c' (byte %d), which a "
                           "topic name must not: the broker will drop the command"};
inline constexpr FailureLine TOPIC_NOT_UTF8{Fill::DETAIL,
                                            "the topic is not valid UTF-8 (from byte %d), which a "
                                            "topic name must be: the broker will drop the command"};
inline constexpr FailureLine TOPIC_HOLDS_NUL{
    Fill::DETAIL, "the topic holds a NUL character (byte %d), which a "
                  "topic name must not: the broker will drop the command"};
inline constexpr FailureLine TOPIC_CARRIAGE_RETURN{
    Fill::DETAIL,
    "the topic holds a carriage return (byte %d), as a file with Windows line endings "
    "leaves, which a topic name must not: the broker will drop the command"};
inline constexpr FailureLine TOPIC_CONTROL{
    Fill::CHARACTER_AND_DETAIL, "the topic holds the control character U+%04X (byte %d), which a "
                                "topic name must not: the broker will drop the command"};
inline constexpr FailureLine TOPIC_NONCHARACTER{
    Fill::CHARACTER_AND_DETAIL, "the topic holds the non-character U+%04X (from byte %d), which a "
                                "topic name must not: the broker will drop the command"};
inline constexpr FailureLine TOPIC_RESERVED{
    Fill::NOTHING, "the topic starts with '$' (byte 1), which only the broker's own topics do: the "
                   "broker will drop the command"};
inline constexpr FailureLine PUBLISH_NOT_SENT{Fill::NOTHING,
                                              "sending the PUBLISH to the broker failed"};
inline constexpr FailureLine DROPPED_BEFORE_TAKEN{
    Fill::DROP_AND_HINT, "the broker dropped the connection before it took the command (%s)%s"};
inline constexpr FailureLine NO_END_IN_TIME{
    Fill::FINISH_WAIT, "the broker did not end the connection within %d ms of the command, so "
                       "whether it took the command is not known"};
// Not a failure of the command: told beside the first failure, if any.
inline constexpr FailureLine ECHO_NOT_WRITTEN{
    Fill::SYSTEM_ERROR, "the echo could not be written to standard output (%s)"};

} // namespace failure

// How the broker dropped the connection: the detail of DROPPED_BEFORE_TAKEN.
enum DropKind : std::int32_t {
  ENDED_BEFORE_PUBLISH,
  ENDED_BEFORE_OURS,
  RESET_AFTER_PUBLISH,
  SHUTDOWN_FAILED,
};

// One failure: its line, and what fills that line's gaps.
struct Failure {
  const FailureLine* line; // null: nothing failed
  std::int32_t detail;     // packet type, remaining length, return code, length, position, DropKind
  std::uint8_t byte;       // the topic's byte, for TOPIC_WILDCARD
  std::uint32_t character; // the topic's character, for TOPIC_CONTROL and TOPIC_NONCHARACTER
};

inline constexpr Failure NO_FAILURE{nullptr, 0, 0, 0};

inline Failure failed(const FailureLine& line, std::int32_t detail = 0, std::uint8_t byte = 0,
                      std::uint32_t character = 0) {
  return {&line, detail, byte, character};
}

// Only the first failure of a run is told: later ones mostly follow from
// it (no link, so no answer and no send).
inline void note_first(Failure& first, Failure next) {
  if (first.line == nullptr) {
    first = next;
  }
}

// How much a line on standard error weighs, as the journal's priorities: a
// failure ends the run (or its command), a warning does not.
enum class Severity : std::int32_t { FAILURE = 3, WARNING = 4 };

// Every line the run writes on standard error goes through here: `line`
// (without its newline) and a newline in one piece, behind the journal's
// priority prefix ("<3>", "<4>") when standard error is the journal
// (link_error_is_journal).
void print_diagnostic(Severity severity, const char* line);

// Writes the failure's line on standard error; nothing for NO_FAILURE.
void report_failure(const Failure& failure, Severity severity = Severity::FAILURE);
