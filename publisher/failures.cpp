#include "failures.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "link.hpp"
#include "publisher.hpp"

namespace {

const char* drop_text(std::int32_t kind) {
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

// What the way the broker dropped us says of why, where it says anything.
// A reset means the broker threw away bytes of ours unread: it dropped this
// client while they were on their way, as a broker does when another
// client connects with the same name. A broker that ended first with no
// reset after it had read all we sent. An end before the PUBLISH, or a
// connection already gone, tells nothing of why.
using HintText = std::array<char, 128>;
void write_drop_hint(HintText& hint, std::int32_t kind) {
  switch (kind) {
  case RESET_AFTER_PUBLISH:
    std::snprintf(hint.data(), hint.size(),
                  "; another client connected as \"%s\" at the same moment is the usual cause",
                  PUBLISHER_CLIENT_ID);
    break;
  case ENDED_BEFORE_OURS:
    std::snprintf(hint.data(), hint.size(), "%s",
                  "; it had read the command, as a broker does before it closes on a PUBLISH it "
                  "refuses");
    break;
  default:
    hint[0] = '\0';
    break;
  }
}

// Room for the longest line with the longest values in its gaps.
constexpr std::size_t LINE_ROOM = 512;

// The line's text with its gaps filled, then written in one piece.
void print_line(const FailureLine& line, const Failure& failure, Severity severity) {
  std::array<char, LINE_ROOM> text{};
  const char* shown = text.data();
  switch (line.fill) {
  case Fill::NOTHING:
    shown = line.text;
    break;
  case Fill::BROKER:
    std::snprintf(text.data(), text.size(), line.text, link_broker_text(),
                  static_cast<unsigned>(link_broker_port()));
    break;
  case Fill::DETAIL:
    std::snprintf(text.data(), text.size(), line.text, failure.detail);
    break;
  case Fill::DETAIL_AND_BUFFER:
    std::snprintf(text.data(), text.size(), line.text, failure.detail,
                  static_cast<int>(PACKET_BUFFER_SIZE));
    break;
  case Fill::DETAIL_AND_TOPIC_ROOM:
    std::snprintf(text.data(), text.size(), line.text, failure.detail, MAX_TOPIC_LENGTH);
    break;
  case Fill::BYTE_AND_DETAIL:
    std::snprintf(text.data(), text.size(), line.text, static_cast<char>(failure.byte),
                  failure.detail);
    break;
  case Fill::CHARACTER_AND_DETAIL:
    std::snprintf(text.data(), text.size(), line.text, static_cast<unsigned>(failure.character),
                  failure.detail);
    break;
  case Fill::DROP_AND_HINT: {
    HintText hint{};
    write_drop_hint(hint, failure.detail);
    std::snprintf(text.data(), text.size(), line.text, drop_text(failure.detail), hint.data());
    break;
  }
  case Fill::FINISH_WAIT:
    std::snprintf(text.data(), text.size(), line.text, static_cast<int>(FINISH_WAIT_MS));
    break;
  case Fill::SYSTEM_ERROR:
    std::snprintf(text.data(), text.size(), line.text, std::strerror(failure.detail));
    break;
  }
  std::array<char, LINE_ROOM + 16> whole{};
  std::snprintf(whole.data(), whole.size(), "sensorpoke: %s", shown);
  print_diagnostic(severity, whole.data());
}

} // namespace

void print_diagnostic(Severity severity, const char* line) {
  if (link_error_is_journal()) {
    std::fprintf(stderr, "<%d>%s\n", static_cast<int>(severity), line);
    return;
  }
  std::fprintf(stderr, "%s\n", line);
}

void report_failure(const Failure& failure, Severity severity) {
  if (failure.line != nullptr) {
    print_line(*failure.line, failure, severity);
  }
}
