#include "diagnostic.hpp"

#include <cstdarg>
#include <cstdio>
#include <span>

#include "link.hpp"

namespace {

void format_line(std::span<char> into, const char* format, std::va_list values) {
  // A line cut at the room's end is the intended outcome.
  static_cast<void>(std::vsnprintf(into.data(), into.size(), format, values));
}

} // namespace

// C-style variadic functions, since only they carry printf's format check;
// va_list is an array on some platforms, and va_start and va_end take it.
// NOLINTBEGIN(cert-dcl50-cpp, cppcoreguidelines-pro-bounds-array-to-pointer-decay)

void print_diagnostic(Severity severity, const char* format, ...) {
  std::array<char, FAILURE_LINE_ROOM + 16> line{};
  std::va_list values{};
  va_start(values, format);
  format_line(line, format, values);
  va_end(values);
  if (link_error_is_journal()) {
    std::fprintf(stderr, "<%d>%s\n", static_cast<int>(severity), line.data());
    return;
  }
  std::fprintf(stderr, "%s\n", line.data());
}

void note_failure(FirstFailure& first, const char* format, ...) {
  if (first.happened) {
    return;
  }
  first.happened = true;
  std::va_list values{};
  va_start(values, format);
  format_line(first.line, format, values);
  va_end(values);
}

// NOLINTEND(cert-dcl50-cpp, cppcoreguidelines-pro-bounds-array-to-pointer-decay)

void report_failure(const FirstFailure& first) {
  if (first.happened) {
    print_diagnostic(Severity::FAILURE, "sensorpoke: %s", first.line.data());
  }
}
