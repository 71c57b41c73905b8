// The monitor's lines on standard error, each behind the journal's
// priority prefix when the journal reads them, so that `journalctl -p err`
// shows why a service run ended.
#include <array>
#include <cstdarg>
#include <cstdio>

#include "link.hpp"
#include "monitor.hpp"

namespace {

// Room for the longest line, with the longest error text in it.
constexpr std::size_t DIAGNOSTIC_ROOM = 512;

// What a formatting call took of the room left, from its result.
std::size_t taken(int result, std::size_t left) {
  if (result < 0) {
    return 0;
  }
  const auto wanted = static_cast<std::size_t>(result);
  return wanted < left ? wanted : left - 1;
}

} // namespace

void print_diagnostic(Severity severity, const char* format, ...) {
  std::array<char, DIAGNOSTIC_ROOM> line{};
  // One byte is kept back for the newline.
  const std::size_t room = line.size() - 1;
  std::size_t used = 0;
  if (link_error_is_journal()) {
    used = taken(std::snprintf(line.data(), room, "<%d>", static_cast<int>(severity)), room);
  }
  std::va_list arguments;
  va_start(arguments, format);
  used += taken(std::vsnprintf(line.data() + used, room - used, format, arguments), room - used);
  va_end(arguments);
  line[used] = '\n';
  std::fwrite(line.data(), 1, used + 1, stderr);
}
