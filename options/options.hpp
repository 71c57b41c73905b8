// The command line both programs share: the broker, the client identifier,
// the login and, for the monitor, the gateway. Every option is checked
// before anything connects, so that a mistyped command line never takes
// the session of a client that is running; the build's settings are the
// defaults of whatever is not given.
#pragma once

#include <array>
#include <cstdint>

#include "link.hpp"
#include "mqtt.hpp"

// The port of a broker's TLS listener, the default with TLS on.
inline constexpr std::uint16_t TLS_DEFAULT_PORT = 8883;

// The exit status of a command line that cannot run.
inline constexpr int EXIT_BAD_OPTIONS = 2;

// Twelve hexadecimal digits and the NUL.
inline constexpr std::size_t GATEWAY_ROOM = 13;

// A password, held only until the CONNECT that carries it has gone out.
struct Secret {
  std::array<std::uint8_t, PACKET_BUFFER_SIZE> bytes;
  std::int32_t length;
};

struct ProgramOptions {
  const char* host;
  std::uint16_t port;
  const char* client_id;
  std::array<char, GATEWAY_ROOM> gateway; // upper case; empty for a program without one
  const char* user;                       // nullptr: no login
  Secret password;                        // length 0: none
  bool json;                              // --json: the reports as JSON lines
  bool time;                              // --time: the time before each text report
  LinkTls tls;                            // TLS (--cafile, --capath, --tls, --cert, --key)
  std::int32_t first_operand;             // argv's index after the options (and a "--")
};

// What a program takes and its defaults.
struct ProgramRules {
  const char* program;   // "sensorwatch": the start of every line
  const char* client_id; // the build's identifier
  const char* gateway;   // the build's gateway; nullptr: no -g
  bool takes_operands;   // whether arguments follow the options
  bool report_styles;    // whether --json and --time are taken
};

enum OptionsOutcome : std::int32_t {
  OPTIONS_RUN = 0,
  OPTIONS_HELP = 1,
  OPTIONS_VERSION = 2,
  OPTIONS_REFUSED = 3, // one line on standard error told why
};

// Reads the options from argv[1] on into `options`, the defaults first.
// The host and port default to the link's (link_broker_text), the port to
// TLS_DEFAULT_PORT with TLS on. Options come
// before any operand; "--" ends them. --help and --version count only as
// the one argument. A password comes from --password-file, else from
// $CREDENTIALS_DIRECTORY/password when that file exists.
OptionsOutcome parse_options(const ProgramRules& rules, int argc, const char* const* argv,
                             ProgramOptions& options);

// The CONNECT's options for this run: the session's, with the login.
ConnectOptions login_connect_options(const ProgramOptions& options, std::uint16_t keep_alive);

// Overwrites `bytes` in a way the compiler may not leave out.
void clear_secret(std::span<std::uint8_t> bytes);

// The option lines of --help that both programs share, with the defaults.
void print_option_help(const ProgramRules& rules);

// For a command line that is no run (--help, --version, a refusal): its
// answer, printed by the program's own printers for the first two, and
// the exit status. Not for OPTIONS_RUN.
int answer_without_running(const ProgramRules& rules, OptionsOutcome outcome, void (*print_help)(),
                           void (*print_version)());

// The exit status of --help or --version whose text standard output was
// closed for or did not take all of (a full device, a reader gone), after
// a line on standard error; 0 when it went out.
inline constexpr int EXIT_ANSWER_LOST = 1;
