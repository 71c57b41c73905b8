// The monitor's lines on standard error, each behind the journal's
// priority prefix when the journal reads them, so that `journalctl -p err`
// shows why a service run ended.
#include <cstdio>

#include "link.hpp"
#include "monitor.hpp"

namespace {

const char* journal_prefix(Severity severity) {
  if (!link_error_is_journal()) {
    return "";
  }
  return severity == Severity::FAILURE ? "<3>" : "<4>";
}

} // namespace

void write_diagnostic(Severity severity, const char* line) {
  // One call, so that the line reaches the journal in one write.
  std::fprintf(stderr, "%s%s\n", journal_prefix(severity), line);
}
