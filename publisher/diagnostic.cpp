#include "diagnostic.hpp"

#include <cstdarg>
#include <cstdio>

// A C-style variadic function, since only such carries printf's format
// check; va_list is an array on some platforms, and va_start and va_end
// take it.
// NOLINTBEGIN(cert-dcl50-cpp, cppcoreguidelines-pro-bounds-array-to-pointer-decay)
void note_failure(FirstFailure& first, const char* format, ...) {
  if (first.happened) {
    return;
  }
  first.happened = true;
  std::va_list values{};
  va_start(values, format);
  // A line cut at the room's end is the intended outcome.
  static_cast<void>(std::vsnprintf(first.line.data(), first.line.size(), format, values));
  va_end(values);
}
// NOLINTEND(cert-dcl50-cpp, cppcoreguidelines-pro-bounds-array-to-pointer-decay)

void report_failure(const FirstFailure& first) {
  if (first.happened) {
    print_diagnostic(Severity::FAILURE, "sensorpoke: %s", first.line.data());
  }
}
