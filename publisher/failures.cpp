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
  case Fill::DROP_AND_CLIENT:
    std::snprintf(text.data(), text.size(), line.text, drop_text(failure.detail),
                  PUBLISHER_CLIENT_ID);
    break;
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
