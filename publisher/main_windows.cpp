// The Windows entry of sensorpoke. A narrow main gets its arguments in the
// ANSI code page, where a topic such as "t/é" is not the UTF-8 that MQTT
// topic names are (é becomes the single byte E9, and the broker drops the
// client). The wide command line holds every character as typed, so the
// topic for the broker is taken from it and converted to UTF-8. Everything
// else, the echo included, keeps the ANSI form that a narrow main would
// have had, which is what the console shows. Built with -municode so that
// the C runtime calls wmain.
#include <windows.h>

#include <array>

#include "link.hpp"
#include "publisher.hpp"

namespace {

// Room for any command line: at most 32767 UTF-16 units, each at most
// three bytes in UTF-8 or in a multi-byte ANSI code page.
constexpr int TEXT_ROOM = 3 * 32768;

std::array<char, TEXT_ROOM> wire_topic;
std::array<char, TEXT_ROOM> ansi_texts;
std::array<const char*, MAX_ARGUMENT_COUNT + 1> ansi_argv{};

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

} // namespace

int wmain(int argc, wchar_t** wargv) {
  link_prepare_process();
  // The count decides the run; only the arguments a run can use are
  // converted.
  const int used = argc < MAX_ARGUMENT_COUNT ? argc : MAX_ARGUMENT_COUNT;
  int at = 0;
  for (int i = 0; i < used; ++i) {
    ansi_argv[static_cast<std::size_t>(i)] = ansi_texts.data() + at;
    at += convert(CP_ACP, wargv[i], ansi_texts.data() + at, TEXT_ROOM - at);
  }
  const char* topic = nullptr;
  if (argc > 1) {
    convert(CP_UTF8, wargv[1], wire_topic.data(), TEXT_ROOM);
    topic = wire_topic.data();
  }
  return run_publisher(argc, ansi_argv.data(), topic);
}
