// The Windows entry of sensorwatch. A narrow main gets its arguments in
// the ANSI code page, where a user name such as "jürg" is not the UTF-8
// that the CONNECT must carry (ü becomes the single byte FC, which the
// options refuse). The wide command line holds it as typed, so every
// argument is converted to UTF-8, as sensorpoke's entry does. Built with
// -municode so that the C runtime calls wmain.
#include <windows.h>

#include <array>

#include "monitor.hpp"

namespace {

// Room for any command line: at most 32767 UTF-16 units, each at most
// three bytes in UTF-8.
constexpr int TEXT_ROOM = 3 * 32768;
// More arguments than any sound command line: every option a few times.
constexpr int ARGUMENT_ROOM = 64;
std::array<char, TEXT_ROOM> utf8_texts{};
std::array<char*, ARGUMENT_ROOM + 1> utf8_argv{};

} // namespace

int wmain(int argc, wchar_t** wargv) {
  if (argc > ARGUMENT_ROOM) {
    print_diagnostic(Severity::FAILURE, "sensorwatch: too many arguments; try sensorwatch --help");
    return EXIT_BAD_OPTIONS;
  }
  int at = 0;
  for (int i = 0; i < argc; ++i) {
    char* text = utf8_texts.data() + at;
    utf8_argv[static_cast<std::size_t>(i)] = text;
    const int used =
        WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, text, TEXT_ROOM - at, nullptr, nullptr);
    if (used <= 0) {
      text[0] = '\0';
      at += 1;
    } else {
      at += used;
    }
  }
  return run_monitor(argc, utf8_argv.data());
}
