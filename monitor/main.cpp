// sensorwatch: prints one line for each sensor report the gateway publishes.
// It takes no arguments. --help and --version answer without opening the
// link, and so does any other argument, with the usage line: a request for
// help must never connect as the monitor's client and take the session of
// a monitor that is running.
#include <cstdio>
#include <cstring>

#include "monitor.hpp"

namespace {

bool link_serves() {
  return link_status() == LINK_UP;
}

constexpr int EXIT_ANSWERED = 0;
constexpr int EXIT_USAGE = 2;
constexpr const char* USAGE_LINE = "usage: sensorwatch [--help | --version]";

void print_help() {
  std::printf("%s\n"
              "Prints one line for each report of the sensor gateway %s that\n"
              "the MQTT broker at %s:%u forwards to it as client %s, until it\n"
              "is stopped or the connection ends. It takes no arguments: --help prints\n"
              "this text and --version the settings it was built with.\n"
              "Manual: man sensorwatch (sensorwatch.1.html in the Windows zip).\n",
              USAGE_LINE, GATEWAY_ADDRESS, link_broker_text(),
              static_cast<unsigned>(link_broker_port()), CLIENT_ID);
}

// The default build's line is as it always was; a keep-alive build says
// so at its end.
constexpr const char* PINGS_VERSION_TEXT = MONITOR_PINGS_KEEP_ALIVE ? ", pings keep-alive" : "";

void print_version() {
  std::printf("sensorwatch %s (broker %s:%u, gateway %s, client id %s%s)\n", PROGRAM_VERSION,
              link_broker_text(), static_cast<unsigned>(link_broker_port()), GATEWAY_ADDRESS,
              CLIENT_ID, PINGS_VERSION_TEXT);
}

// The exit status for a command line with arguments.
int answer_arguments(int argc, const char* const* argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    print_help();
    return EXIT_ANSWERED;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    print_version();
    return EXIT_ANSWERED;
  }
  print_diagnostic(Severity::FAILURE, "%s", USAGE_LINE);
  return EXIT_USAGE;
}

} // namespace

int main(int argc, char** argv) {
  link_prepare_process();
  if (argc > 1) {
    return answer_arguments(argc, argv);
  }
  // Its only work is its output: with none, it says so rather than run on
  // into the null device.
  if (link_output_was_closed()) {
    print_diagnostic(Severity::FAILURE, "sensorwatch: standard output is closed, so the report "
                                        "lines would go nowhere; exiting");
    return EXIT_OUTPUT_FAILED;
  }
  prepare_output();
  PacketBuffer buffer{};
  PacketStream stream = make_packet_stream(link_read, link_bytes_waiting, link_serves);
  const std::int32_t session = start_session(buffer, stream);
  subscribe_all(buffer, stream);
  return run_receive_loop(buffer, stream, session);
}
