// sensorwatch: prints one line for each sensor report the gateway publishes.
// --help and --version answer without opening the link, and so does a
// command line that cannot run, with its line: a request for help must
// never connect as the monitor's client and take the session of a monitor
// that is running.
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include <array>
#endif

#include "monitor.hpp"

namespace {

bool link_serves() {
  return link_status() == LINK_UP;
}

constexpr ProgramRules MONITOR_RULES{"sensorwatch", CLIENT_ID, GATEWAY_ADDRESS, false, true};

void print_help() {
  std::printf("usage: sensorwatch [OPTIONS]\n"
              "Prints one line for each report of a sensor gateway that the MQTT broker\n"
              "forwards to it, until it is stopped or the connection ends.\n");
  print_option_help(MONITOR_RULES);
  std::printf("Manual: man sensorwatch (sensorwatch.1.html in the Windows zip).\n");
}

// The default build's line is as it always was; a keep-alive build says
// so at its end.
constexpr const char* PINGS_VERSION_TEXT = MONITOR_PINGS_KEEP_ALIVE ? ", pings keep-alive" : "";

void print_version() {
  std::printf("sensorwatch %s (broker %s:%u, gateway %s, client id %s%s)\n", PROGRAM_VERSION,
              link_broker_text(), static_cast<unsigned>(link_broker_port()), GATEWAY_ADDRESS,
              CLIENT_ID, PINGS_VERSION_TEXT);
}

// A JSON line carries its time already, so --time adds nothing to it.
ReportStyle report_style_of(const ProgramOptions& options) {
  if (options.json) {
    return ReportStyle::JSON;
  }
  return options.time ? ReportStyle::TIMED_TEXT : ReportStyle::TEXT;
}

int run_monitor(int argc, char** argv) {
  link_prepare_process();
  ProgramOptions options{};
  switch (parse_options(MONITOR_RULES, argc, argv, options)) {
  case OPTIONS_RUN:
    break;
  case OPTIONS_HELP:
    print_help();
    return finish_answer(MONITOR_RULES.program);
  case OPTIONS_VERSION:
    print_version();
    return finish_answer(MONITOR_RULES.program);
  case OPTIONS_REFUSED:
    return EXIT_BAD_OPTIONS;
  }
  // Its only work is its output: with none, it says so rather than run on
  // into the null device.
  if (link_output_was_closed()) {
    print_diagnostic(Severity::FAILURE, "sensorwatch: standard output is closed, so the report "
                                        "lines would go nowhere; exiting");
    return EXIT_OUTPUT_FAILED;
  }
  link_set_broker(options.host, options.port);
  set_report_gateway(options.gateway.data());
  set_report_style(report_style_of(options));
  prepare_output();
  PacketBuffer buffer{};
  PacketStream stream = make_packet_stream(link_read, link_bytes_waiting, link_serves);
  const std::int32_t session = start_session(buffer, stream, options);
  subscribe_all(buffer, stream);
  return run_receive_loop(buffer, stream, session);
}

#ifdef _WIN32
// A narrow main gets its arguments in the ANSI code page, where a user name
// such as "jürg" is not the UTF-8 that the CONNECT must carry (ü becomes
// the single byte FC, which the options refuse). The wide command line
// holds it as typed; converted to UTF-8, as sensorpoke's entry does.
// Room for any command line: at most 32767 UTF-16 units, each at most
// three bytes in UTF-8.
constexpr int TEXT_ROOM = 3 * 32768;
// More arguments than any sound command line: every option a few times.
constexpr int ARGUMENT_ROOM = 64;
std::array<char, TEXT_ROOM> utf8_texts{};
std::array<char*, ARGUMENT_ROOM + 1> utf8_argv{};
#endif

} // namespace

#ifdef _WIN32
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
#else
int main(int argc, char** argv) {
  return run_monitor(argc, argv);
}
#endif
