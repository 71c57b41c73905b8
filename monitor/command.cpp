// sensorwatch's run, whatever the platform's entry: the options, then the
// session and the loop. --help and --version answer without opening the link, and so does a
// command line that cannot run, with its line: a request for help must
// never connect as the monitor's client and take the session of a monitor
// that is running.
#include <cstring>

#include "monitor.hpp"

namespace {

bool link_is_up() {
  return link_status() == LINK_UP;
}

constexpr ProgramRules MONITOR_RULES{"sensorwatch", CLIENT_ID, GATEWAY_ADDRESS, false, true};

void print_help() {
  print_output("usage: sensorwatch [OPTIONS]\n"
               "Prints one line for each report of a sensor gateway that the MQTT broker\n"
               "forwards to it, until it is stopped or the connection ends.\n");
  print_option_help(MONITOR_RULES);
  print_output("Manual: man sensorwatch (sensorwatch.1.html in the Windows zip).\n");
}

// The default build's line is as it always was; a keep-alive build says
// so at its end.
constexpr const char* PINGS_VERSION_TEXT = MONITOR_PINGS_KEEP_ALIVE ? ", pings keep-alive" : "";

void print_version() {
  print_output("sensorwatch %s (broker %s:%u, gateway %s, client id %s%s)\n", PROGRAM_VERSION,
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

} // namespace

int run_monitor(int argc, char** argv) {
  prepare_process();
  prepare_output();
  ProgramOptions options{};
  const OptionsOutcome outcome = parse_options(MONITOR_RULES, argc, argv, options);
  if (outcome != OPTIONS_RUN) {
    return answer_without_running(MONITOR_RULES, outcome, print_help, print_version);
  }
  // Its only work is its output: with none, it says so rather than run on
  // into the null device.
  if (output_was_closed()) {
    print_diagnostic(Severity::FAILURE, "sensorwatch: standard output is closed, so the report "
                                        "lines would go nowhere; exiting");
    return EXIT_OUTPUT_FAILED;
  }
  link_set_broker(options.host, options.port);
  link_set_tls(options.tls);
  set_report_gateway(options.gateway.data());
  set_report_style(report_style_of(options));
  PacketBuffer buffer{};
  PacketStream stream =
      make_packet_stream(ByteSource{read_link, nullptr}, link_bytes_waiting, link_is_up);
  const std::int32_t connack_outcome = start_session(buffer, stream, options);
  subscribe_all(buffer, stream);
  return run_receive_loop(buffer, stream, connack_outcome);
}
