// Linked into every program of the coverage build only (scripts/coverage
// puts it on the link line; no CMake target builds it). GCC writes the
// coverage counts at exit, which a program ended by a signal never
// reaches, and the tests end a monitor that is still running with
// SIGTERM: without this, most of its runs would count for nothing. The
// handler writes the counts, then ends the program by the same signal, so
// that the test sees the same end as in every other build.
#include <csignal>

extern "C" void __gcov_dump();

namespace {

extern "C" void dump_and_end(int signal_number) {
  __gcov_dump();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

const bool installed = [] {
  std::signal(SIGTERM, dump_and_end);
  return true;
}();

} // namespace
