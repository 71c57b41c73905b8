// The Windows entry of sensorpoke. A narrow main gets its arguments in the
// ANSI code page, where a topic such as "t/é" is not the UTF-8 that MQTT
// topic names are (é becomes the single byte E9, and the broker drops the
// client). The wide command line holds every character as typed, so what
// goes to the broker (the topic, the options such as the user name) is
// taken from it and converted to UTF-8. The echo keeps the ANSI form that
// a narrow main would have had, which is what the console shows. Built
// with -municode so that the C runtime calls wmain.
#include <windows.h>

#include <array>

#include "console.hpp"
#include "publisher.hpp"

namespace {

// Room for any command line: at most 32767 UTF-16 units, each at most
// three bytes in UTF-8 or in a multi-byte ANSI code page.
constexpr int TEXT_ROOM = 3 * 32768;
// More arguments than any command line that can run: every option given
// a few times over, the topic and eight bytes.
constexpr int ARGUMENT_ROOM = 64;

struct Arguments {
  std::array<char, TEXT_ROOM> texts;
  std::array<const char*, ARGUMENT_ROOM + 1> argv;
};
Arguments ansi{};
Arguments wire{};

// Converts `wide` into `out` (NUL-terminated); an empty text when it does
// not fit. Returns the bytes used, the NUL included.
int convert(UINT code_page, const wchar_t* wide, char* out, int room) {
  const int used = WideCharToMultiByte(code_page, 0, wide, -1, out, room, nullptr, nullptr);
  if (used <= 0 && room > 0) {
    out[0] = '\0';
    return 1;
  }
  return used;
}

// The code page and the count are told apart by their names.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void convert_all(UINT code_page, int argc, wchar_t** wargv, Arguments& into) {
  int at = 0;
  for (int i = 0; i < argc; ++i) {
    into.argv[static_cast<std::size_t>(i)] = into.texts.data() + at;
    at += convert(code_page, wargv[i], into.texts.data() + at, TEXT_ROOM - at);
  }
}

} // namespace

int wmain(int argc, wchar_t** wargv) {
  prepare_process();
  if (argc > ARGUMENT_ROOM) {
    return refuse_command_line();
  }
  convert_all(CP_ACP, argc, wargv, ansi);
  convert_all(CP_UTF8, argc, wargv, wire);
  return run_publisher(argc, ansi.argv.data(), wire.argv.data());
}
