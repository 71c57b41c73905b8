#include "diagnostic.hpp"

#include <cstdarg>
#include <cstdio>

#include "link.hpp"

void print_diagnostic(Severity severity, const char* format, ...) {
  std::array<char, FAILURE_LINE_ROOM + 16> line{};
  va_list values;
  va_start(values, format);
  std::vsnprintf(line.data(), line.size(), format, values);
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
  va_list values;
  va_start(values, format);
  std::vsnprintf(first.line.data(), first.line.size(), format, values);
  va_end(values);
}

void report_failure(const FirstFailure& first) {
  if (first.happened) {
    print_diagnostic(Severity::FAILURE, "sensorpoke: %s", first.line.data());
  }
}
