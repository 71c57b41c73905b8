// The shared command line. Every refusal is one line on standard error
// that names the option and what is wrong with it; nothing connects.
#include "options.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "console.hpp"
#include "link.hpp"

namespace {

constexpr std::size_t MAX_CLIENT_ID_LENGTH = 23;
constexpr std::size_t GATEWAY_LENGTH = GATEWAY_ROOM - 1;
// A path and "/password" as systemd lays its credentials out.
constexpr std::size_t CREDENTIAL_PATH_ROOM = 4096;

// The option a refusal names, as the user wrote it, and the program.
struct Refusal {
  const char* program;
  const char* option;
};

void refuse(const Refusal& refusal, const char* what) {
  print_diagnostic(Severity::FAILURE, "%s: %s: %s; try %s --help", refusal.program, refusal.option,
                   what, refusal.program);
}

// As refuse, with the value as it was given (a short text of the user's
// own: a port, an identifier, a gateway).
void refuse_value(const Refusal& refusal, const char* value, const char* what) {
  print_diagnostic(Severity::FAILURE, "%s: %s %.64s: %s; try %s --help", refusal.program,
                   refusal.option, value, what, refusal.program);
}

bool is_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char upper_case(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A decimal port from 1 to 65535; leading zeros are read as the number
// they pad, which every line then shows without them.
bool read_port(const char* text, std::uint16_t& port) {
  std::uint32_t value = 0;
  if (*text == '\0') {
    return false;
  }
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') {
      return false;
    }
    value = value * 10 + static_cast<std::uint32_t>(*at - '0');
    if (value > 65535) {
      return false;
    }
  }
  port = static_cast<std::uint16_t>(value);
  return value >= 1;
}

bool valid_client_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_CLIENT_ID_LENGTH) {
    return false;
  }
  return std::all_of(id.begin(), id.end(), is_alphanumeric);
}

bool read_gateway(std::string_view text, std::array<char, GATEWAY_ROOM>& gateway) {
  if (text.size() != GATEWAY_LENGTH) {
    return false;
  }
  for (std::size_t i = 0; i < GATEWAY_LENGTH; ++i) {
    if (!is_hex_digit(text[i])) {
      return false;
    }
    gateway[i] = upper_case(text[i]);
  }
  gateway[GATEWAY_LENGTH] = '\0';
  return true;
}

// The text's bytes as the wire takes them; char and unsigned char share
// their representation.
std::span<const std::uint8_t> bytes_of(const char* text) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

enum class SecretRead : std::int32_t { READ, EMPTY, TOO_LONG, FAILED };

// The first line of `file` into `secret`, its line end (LF or CR LF) left
// out. Unbuffered, so that no copy of it stays behind in a stream buffer.
SecretRead read_first_line(std::FILE* file, Secret& secret) {
  std::setvbuf(file, nullptr, _IONBF, 0); // NOLINT(cert-err33-c): before any read, cannot fail
  std::int32_t length = 0;
  for (;;) {
    const int c = std::fgetc(file);
    if (c == EOF || c == '\n') {
      break;
    }
    if (length == static_cast<std::int32_t>(secret.bytes.size())) {
      clear_secret(secret.bytes);
      return SecretRead::TOO_LONG;
    }
    secret.bytes[static_cast<std::size_t>(length++)] = static_cast<std::uint8_t>(c);
  }
  if (std::ferror(file) != 0) {
    clear_secret(secret.bytes);
    return SecretRead::FAILED;
  }
  if (length > 0 && secret.bytes[static_cast<std::size_t>(length - 1)] == '\r') {
    secret.bytes[static_cast<std::size_t>(--length)] = 0;
  }
  secret.length = length;
  return length == 0 ? SecretRead::EMPTY : SecretRead::READ;
}

// Reads the password from `path`; false, after its line, when it cannot.
// For systemd's credential (`credential`) a file that is not there, or
// whose first line is empty, is no password; a file named by an option
// must hold one.
bool read_password(const Refusal& refusal, const char* path, bool credential, Secret& secret) {
  // The C library's stream, closed below on every path.
  std::FILE* file = std::fopen(path, "rb"); // NOLINT(cppcoreguidelines-owning-memory)
  if (file == nullptr && credential && errno == ENOENT) {
    return true;
  }
  if (file == nullptr) {
    print_diagnostic(Severity::FAILURE, "%s: %s %s: cannot be read (%s); try %s --help",
                     refusal.program, refusal.option, path, std::strerror(errno), refusal.program);
    return false;
  }
  const SecretRead read = read_first_line(file, secret);
  const int error = errno;
  // Read only, nothing to lose.
  std::fclose(file); // NOLINT(cert-err33-c, cppcoreguidelines-owning-memory)
  switch (read) {
  case SecretRead::READ:
    return true;
  case SecretRead::EMPTY:
    if (!credential) {
      print_diagnostic(Severity::FAILURE, "%s: %s %s: its first line is empty; try %s --help",
                       refusal.program, refusal.option, path, refusal.program);
    }
    return credential;
  case SecretRead::TOO_LONG:
    print_diagnostic(Severity::FAILURE,
                     "%s: %s %s: the password is too long for a %d-byte packet; try %s --help",
                     refusal.program, refusal.option, path, static_cast<int>(PACKET_BUFFER_SIZE),
                     refusal.program);
    return false;
  case SecretRead::FAILED:
    break;
  }
  print_diagnostic(Severity::FAILURE, "%s: %s %s: cannot be read (%s); try %s --help",
                   refusal.program, refusal.option, path, std::strerror(error), refusal.program);
  return false;
}

using CredentialPath = std::array<char, CREDENTIAL_PATH_ROOM>;

// The path of systemd's credential `name`, as systemd lays them out in
// $CREDENTIALS_DIRECTORY; false for a run that has no such folder (or one
// whose path does not fit).
bool credential_path(const char* name, CredentialPath& path) {
  const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
  if (directory == nullptr || *directory == '\0') {
    return false;
  }
  const int length = std::snprintf(path.data(), path.size(), "%s/%s", directory, name);
  return length >= 0 && static_cast<std::size_t>(length) < path.size();
}

// systemd's credential, when the service was given one: a file named
// password in $CREDENTIALS_DIRECTORY. No file, no password; an empty one
// is no password either, so that a unit can lay one out unfilled.
bool read_credential(const char* program, Secret& secret) {
  CredentialPath path{};
  if (!credential_path("password", path)) {
    return true;
  }
  return read_password(Refusal{program, "CREDENTIALS_DIRECTORY"}, path.data(), true, secret);
}

// The client certificate's key as systemd's credential, when the service
// was given one: a file named key in $CREDENTIALS_DIRECTORY, taken for a
// --cert that comes without --key, since a service's own user cannot read
// root's keys. An empty file, or one whose first byte ends a line (what a
// unit lays out unfilled), is none.
constinit CredentialPath key_credential{};

void take_key_credential(LinkTls& tls) {
  if (tls.certfile == nullptr || tls.keyfile != nullptr ||
      !credential_path("key", key_credential)) {
    return;
  }
  // The C library's stream, closed below on every path.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  std::FILE* file = std::fopen(key_credential.data(), "rb");
  if (file == nullptr) {
    return;
  }
  const int first = std::fgetc(file);
  std::fclose(file); // NOLINT(cert-err33-c, cppcoreguidelines-owning-memory): read only
  if (first != EOF && first != '\n' && first != '\r') {
    tls.keyfile = key_credential.data();
  }
}

// The options by their short and long names, and whether a value follows.
enum class Option : std::int32_t {
  HOST,
  PORT,
  ID,
  USER,
  PASSWORD_FILE,
  GATEWAY,
  JSON,
  TIME,
  CAFILE,
  CAPATH,
  TLS,
  CERT,
  KEY,
  NONE
};

struct OptionName {
  Option option;
  const char* short_name;
  const char* long_name;
  bool takes_value;
};

constexpr std::array<OptionName, 13> OPTION_NAMES{{
    {Option::HOST, "-h", "--host", true},
    {Option::PORT, "-p", "--port", true},
    {Option::ID, "-i", "--id", true},
    {Option::USER, "-u", "--username", true},
    {Option::PASSWORD_FILE, nullptr, "--password-file", true},
    {Option::GATEWAY, "-g", "--gateway", true},
    {Option::JSON, nullptr, "--json", false},
    {Option::TIME, nullptr, "--time", false},
    {Option::CAFILE, nullptr, "--cafile", true},
    {Option::CAPATH, nullptr, "--capath", true},
    {Option::TLS, nullptr, "--tls", false},
    {Option::CERT, nullptr, "--cert", true},
    {Option::KEY, nullptr, "--key", true},
}};

bool takes_value(Option option) {
  const auto* found =
      std::find_if(OPTION_NAMES.begin(), OPTION_NAMES.end(),
                   [option](const OptionName& name) { return name.option == option; });
  return found != OPTION_NAMES.end() && found->takes_value;
}

// An argument read as an option: which one, its name as a line shows it,
// and its value when it came as --name=value (nullptr otherwise).
struct NamedOption {
  Option option;
  const char* name;
  const char* inline_value;
};

NamedOption option_named(const char* argument) {
  const std::string_view text(argument);
  for (const OptionName& name : OPTION_NAMES) {
    if (name.short_name != nullptr && text == name.short_name) {
      return {name.option, argument, nullptr};
    }
    const std::string_view long_name(name.long_name);
    if (text == long_name) {
      return {name.option, argument, nullptr};
    }
    if (name.takes_value && text.size() > long_name.size() &&
        text.substr(0, long_name.size()) == long_name && text[long_name.size()] == '=') {
      return {name.option, name.long_name, argument + long_name.size() + 1};
    }
  }
  return {Option::NONE, argument, nullptr};
}

// A file or folder of TLS's: named, not read yet (the link reads them
// before it connects). A trust anchor turns TLS on, as with mosquitto's
// clients.
bool apply_tls_file(Option option, const Refusal& refusal, const char* value, LinkTls& tls) {
  if (!link_tls_available()) {
    refuse(refusal, "TLS is not built into this program yet");
    return false;
  }
  if (*value == '\0') {
    refuse(refusal, "the file name is empty");
    return false;
  }
  switch (option) {
  case Option::CAFILE:
    tls.cafile = value;
    tls.on = true;
    break;
  case Option::CAPATH:
    if (!link_tls_takes_anchor_folder()) {
      refuse(refusal, "this program takes its authorities from --cafile FILE, or from the "
                      "system's store with --tls");
      return false;
    }
    tls.capath = value;
    tls.on = true;
    break;
  case Option::CERT:
    tls.certfile = value;
    break;
  default:
    tls.keyfile = value;
    break;
  }
  return true;
}

// Applies one option's value; false after the line that refuses it.
bool apply_option(const ProgramRules& rules, Option option, const Refusal& refusal,
                  const char* value, ProgramOptions& options) {
  switch (option) {
  case Option::HOST:
    if (*value == '\0') {
      refuse(refusal, "the host is empty");
      return false;
    }
    options.host = value;
    return true;
  case Option::PORT:
    if (!read_port(value, options.port)) {
      refuse_value(refusal, value, "the port must be a number from 1 to 65535");
      return false;
    }
    return true;
  case Option::ID:
    if (!valid_client_id(value)) {
      refuse_value(refusal, value, "a client identifier is 1 to 23 characters 0-9, a-z, A-Z");
      return false;
    }
    options.client_id = value;
    return true;
  case Option::USER:
    if (!is_mqtt_utf8_string(bytes_of(value))) {
      refuse(refusal, "the user name is not well-formed UTF-8");
      return false;
    }
    options.user = value;
    return true;
  case Option::PASSWORD_FILE:
    clear_secret(options.password.bytes);
    options.password.length = 0;
    return read_password(refusal, value, false, options.password);
  case Option::GATEWAY:
    if (rules.gateway == nullptr) {
      break;
    }
    if (!read_gateway(value, options.gateway)) {
      refuse_value(refusal, value, "a gateway is twelve characters 0-9, A-F");
      return false;
    }
    return true;
  case Option::JSON:
  case Option::TIME:
    if (!rules.report_styles) {
      break;
    }
    (option == Option::JSON ? options.json : options.time) = true;
    return true;
  case Option::CAFILE:
  case Option::CAPATH:
  case Option::CERT:
  case Option::KEY:
    return apply_tls_file(option, refusal, value, options.tls);
  case Option::TLS:
    if (!link_tls_available()) {
      refuse(refusal, "TLS is not built into this program yet");
      return false;
    }
    options.tls.on = true;
    return true;
  case Option::NONE:
    break;
  }
  print_diagnostic(Severity::FAILURE, "%s: unknown option %s; try %s --help", rules.program,
                   refusal.option, rules.program);
  return false;
}

void set_defaults(const ProgramRules& rules, ProgramOptions& options) {
  options.host = link_broker_text();
  options.port = link_broker_port();
  options.client_id = rules.client_id;
  options.gateway = {};
  if (rules.gateway != nullptr) {
    read_gateway(rules.gateway, options.gateway);
  }
  options.user = nullptr;
  options.password.length = 0;
  options.json = false;
  options.time = false;
  options.tls = LinkTls{false, nullptr, nullptr, nullptr, nullptr};
  options.first_operand = 1;
}

// Reads the options up to the first operand or "--"; false after a refusal.
bool read_options(const ProgramRules& rules, int argc, const char* const* argv,
                  ProgramOptions& options) {
  bool password_file_given = false;
  bool port_given = false;
  int at = 1;
  for (; at < argc; ++at) {
    const char* argument = argv[at];
    if (std::strcmp(argument, "--") == 0) {
      ++at;
      break;
    }
    if (argument[0] != '-' || argument[1] == '\0') {
      break;
    }
    if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "--version") == 0) {
      print_diagnostic(Severity::FAILURE, "%s: %s takes no other arguments; try %s %s",
                       rules.program, argument, rules.program, argument);
      return false;
    }
    if (std::strcmp(argument, "-P") == 0 || std::strcmp(argument, "--pw") == 0) {
      print_diagnostic(Severity::FAILURE,
                       "%s: %s: a password on the command line can be read by every user of "
                       "this machine; put it in a file and give --password-file FILE",
                       rules.program, argument);
      return false;
    }
    const NamedOption named = option_named(argument);
    const Option option = named.option;
    const char* value = named.inline_value;
    const Refusal refusal{rules.program, named.name};
    if (takes_value(option) && value == nullptr) {
      if (at + 1 >= argc) {
        refuse(refusal, "needs a value");
        return false;
      }
      value = argv[++at];
    }
    if (!apply_option(rules, option, refusal, value, options)) {
      return false;
    }
    password_file_given = password_file_given || option == Option::PASSWORD_FILE;
    port_given = port_given || option == Option::PORT;
  }
  options.first_operand = at;
  if (options.tls.on && !port_given) {
    options.port = TLS_DEFAULT_PORT;
  }
  return password_file_given || read_credential(rules.program, options.password);
}

// A client certificate comes with its key, and only over TLS: without a
// trust anchor named, it would go to a broker trusted on the system's
// store alone without the user having asked for TLS (mosquitto's clients
// refuse it too). No option turns the broker's verification off.
bool tls_fits(const ProgramRules& rules, const ProgramOptions& options) {
  const LinkTls& tls = options.tls;
  const char* lone = nullptr;
  if (tls.certfile != nullptr && tls.keyfile == nullptr) {
    lone = "--cert: a client certificate needs its key (--key FILE)";
  } else if (tls.keyfile != nullptr && tls.certfile == nullptr) {
    lone = "--key: a key needs its client certificate (--cert FILE)";
  } else if (tls.certfile != nullptr && !tls.on) {
    lone = "--cert: a client certificate goes only over TLS: give --cafile FILE, --capath DIR or "
           "--tls as well";
  }
  if (lone != nullptr) {
    print_diagnostic(Severity::FAILURE, "%s: %s; try %s --help", rules.program, lone,
                     rules.program);
    return false;
  }
  return true;
}

// The login must come as MQTT allows it, and the CONNECT fit the buffer.
bool login_fits(const ProgramRules& rules, const ProgramOptions& options) {
  if (options.password.length > 0 && options.user == nullptr) {
    print_diagnostic(Severity::FAILURE,
                     "%s: a password needs a user name (-u USER), as MQTT sends one only with the "
                     "other; try %s --help",
                     rules.program, rules.program);
    return false;
  }
  if (packet_length(connect_length(login_connect_options(options, 0))) > PACKET_BUFFER_SIZE) {
    print_diagnostic(Severity::FAILURE,
                     "%s: -u: the user name, password and client identifier do not fit a "
                     "%d-byte CONNECT; try %s --help",
                     rules.program, static_cast<int>(PACKET_BUFFER_SIZE), rules.program);
    return false;
  }
  return true;
}

} // namespace

OptionsOutcome parse_options(const ProgramRules& rules, int argc, const char* const* argv,
                             ProgramOptions& options) {
  set_defaults(rules, options);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    return OPTIONS_HELP;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    return OPTIONS_VERSION;
  }
  const bool read = read_options(rules, argc, argv, options);
  take_key_credential(options.tls);
  if (!read || !tls_fits(rules, options) || !login_fits(rules, options)) {
    clear_secret(options.password.bytes);
    options.password.length = 0;
    return OPTIONS_REFUSED;
  }
  if (!rules.takes_operands && options.first_operand < argc) {
    print_diagnostic(Severity::FAILURE, "%s: %s: takes no arguments, only options; try %s --help",
                     rules.program, argv[options.first_operand], rules.program);
    clear_secret(options.password.bytes);
    options.password.length = 0;
    return OPTIONS_REFUSED;
  }
  return OPTIONS_RUN;
}

ConnectOptions login_connect_options(const ProgramOptions& options, std::uint16_t keep_alive) {
  ConnectOptions connect = session_connect_options(options.client_id, keep_alive);
  if (options.user != nullptr) {
    connect.username = PacketString{options.user, 0, nullptr};
  }
  if (options.password.length > 0) {
    connect.password =
        PacketString{nullptr, options.password.length, options.password.bytes.data()};
  }
  return connect;
}

void clear_secret(std::span<std::uint8_t> bytes) {
  // Through a volatile pointer: a store to memory that is not read again
  // would otherwise be left out.
  volatile std::uint8_t* at = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    at[i] = 0;
  }
}

void print_option_help(const ProgramRules& rules) {
  print_output("Options (each before any other argument):\n"
               "  -h HOST               the broker's host name or address (default %s)\n"
               "  -p PORT               the broker's port (default %u)\n"
               "  -i CLIENT_ID          the client identifier, 1 to 23 of 0-9 a-z A-Z (default "
               "%s)\n",
               link_broker_text(), static_cast<unsigned>(link_broker_port()), rules.client_id);
  if (rules.gateway != nullptr) {
    print_output("  -g GATEWAY            the gateway's address, twelve of 0-9 A-F (default %s)\n",
                 rules.gateway);
  }
  if (rules.report_styles) {
    print_output("  --json                one JSON object a line, with the time, for each report\n"
                 "  --time                the UTC time before each report line\n");
  }
  print_output(
      "  -u USER               log in as USER (default: no login)\n"
      "  --password-file FILE  the password, the first line of FILE (default: the file\n"
      "                        password in $CREDENTIALS_DIRECTORY, when there is one)\n"
      "  --cafile FILE         TLS, the broker's certificate verified against the\n"
      "                        authorities in FILE (PEM); the port then defaults to %u\n"
      "  --capath DIR          TLS, against the authorities in DIR (as c_rehash names them)\n"
      "  --tls                 TLS, against the system's authorities\n"
      "  --cert FILE, --key FILE  with TLS: a client certificate and its key (PEM), for\n"
      "                        a broker that asks for one (the key's default: the file\n"
      "                        key in $CREDENTIALS_DIRECTORY, when there is one)\n"
      "  --help, --version     this text, or the version and the build's settings\n",
      static_cast<unsigned>(TLS_DEFAULT_PORT));
}

namespace {

// The status of --help or --version once its text is written.
int finish_answer(const char* program) {
  const int error = output_was_closed() ? EBADF : output_lost_reason();
  if (error == 0) {
    return 0;
  }
  print_diagnostic(Severity::FAILURE, "%s: write error: %s", program, std::strerror(error));
  return EXIT_ANSWER_LOST;
}

} // namespace

int answer_without_running(const ProgramRules& rules, OptionsOutcome outcome, void (*print_help)(),
                           void (*print_version)()) {
  if (outcome == OPTIONS_REFUSED) {
    return EXIT_BAD_OPTIONS;
  }
  (outcome == OPTIONS_HELP ? print_help : print_version)();
  return finish_answer(rules.program);
}
