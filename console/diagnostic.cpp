// The programs' lines on standard error, each behind the journal's
// priority prefix when the journal reads them, so that `journalctl -p err`
// shows why a service run ended; and the failure kept to be told at a
// run's end.
#include <array>
#include <cstdarg>
#include <cstdio>

#include "console.hpp"
#include "process_platform.hpp"

// C-style variadic functions, since only such carry printf's format
// check; va_list is an array on some platforms, and va_start and va_end
// take it.
// NOLINTBEGIN(cert-dcl50-cpp, cppcoreguidelines-pro-bounds-array-to-pointer-decay)
void print_diagnostic(Severity severity, const char* format, ...) {
  std::array<char, DIAGNOSTIC_ROOM> line{};
  std::va_list values{};
  va_start(values, format);
  // A line cut at the room's end is the intended outcome.
  static_cast<void>(std::vsnprintf(line.data(), line.size(), format, values));
  va_end(values);
  // Report lines that came before it go out before it.
  flush_output();
  // One call, so that the line reaches the journal in one write.
  if (process_platform::error_is_journal()) {
    std::fprintf(stderr, "<%d>%s\n", static_cast<int>(severity), line.data());
  } else {
    std::fprintf(stderr, "%s\n", line.data());
  }
}

void note_failure(RunFailure& failure, const char* format, ...) {
  if (failure.happened) {
    return;
  }
  failure.happened = true;
  std::va_list values{};
  va_start(values, format);
  // A line cut at the room's end is the intended outcome.
  static_cast<void>(std::vsnprintf(failure.line.data(), failure.line.size(), format, values));
  va_end(values);
}
// NOLINTEND(cert-dcl50-cpp, cppcoreguidelines-pro-bounds-array-to-pointer-decay)
