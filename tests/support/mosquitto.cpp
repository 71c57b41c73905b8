#include "mosquitto.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

namespace {

constexpr std::chrono::milliseconds PROBE_PAUSE{20};

// mkdtemp overwrites the six X in place, so the pattern has to be a writable string, and it then
// names the new folder. When that fails, the plain base/stem path is returned without having been
// created here.
std::filesystem::path make_folder(const std::filesystem::path& parent, const std::string& stem) {
  std::error_code ignored;
  const auto base = parent.empty() ? std::filesystem::temp_directory_path(ignored) : parent;
  std::filesystem::create_directories(base, ignored);
  std::string pattern = (base / (stem + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return base / stem;
  }
  return pattern;
}

// The shared template (scripts/mosquitto.conf.in) with its fields filled
// in; empty when it cannot be read.
std::string configuration(std::uint16_t port, const std::filesystem::path& data) {
  std::ifstream in(MOSQUITTO_CONF_TEMPLATE);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // getpwuid gives null for a user id without a passwd entry; the name root is filled in then.
  const passwd* user = getpwuid(geteuid());
  const std::pair<std::string_view, std::string> fields[] = {
      {"@PORT@", std::to_string(port)},
      {"@DATA@", data.string()},
      {"@USER@", user != nullptr ? user->pw_name : "root"},
  };
  for (const auto& [field, value] : fields) {
    for (auto at = text.find(field); at != std::string::npos; at = text.find(field, at)) {
      text.replace(at, field.size(), value);
      // The search goes on behind the inserted value: for port 1883, `at` moves by 4. Otherwise a
      // value that held its own field name would be replaced without end.
      at += value.size();
    }
  }
  return text;
}

bool is_executable(const char* path) {
  return access(path, X_OK) == 0;
}

} // namespace

bool port_accepts(std::uint16_t port, const std::string& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return false;
  }
  // Close-on-exec: a program started by another thread meanwhile must not
  // inherit the probe.
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    return false;
  }
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  close(fd);
  return connected;
}

// The members are initialised in the order the class declares them, and each path is built from
// the one before: the folder needs the port, the configuration path needs the folder.
Mosquitto::Mosquitto(std::uint16_t port, const std::filesystem::path& parent)
    : port_(port), folder_(make_folder(parent, "mosquitto-" + std::to_string(port))),
      config_(folder_ / "mosquitto.conf") {
  // Without a configuration file mosquitto refuses to start, and says so
  // in its log; an empty one would have it listen on the standard port.
  const std::string text = configuration(port_, folder_ / "data");
  if (!text.empty()) {
    std::ofstream(config_) << text;
  }
  std::error_code ignored;
  std::filesystem::create_directories(folder_ / "data", ignored);
}

Mosquitto::~Mosquitto() {
  // The broker has to be gone first, or it could still be using the folder while it is removed.
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

bool Mosquitto::available() {
  return is_executable(MOSQUITTO_PATH) && is_executable(MOSQUITTO_PUB_PATH) &&
         is_executable(MOSQUITTO_SUB_PATH);
}

std::string Mosquitto::missing_reason() {
  return std::string("mosquitto is not installed (") + MOSQUITTO_PATH + ", " + MOSQUITTO_PUB_PATH +
         ", " + MOSQUITTO_SUB_PATH +
         "): scripts/install-deps installs the mosquitto and mosquitto-clients packages";
}

bool Mosquitto::start(std::chrono::milliseconds wait) {
  stop();
  process_ = std::make_unique<StartedProgram>(MOSQUITTO_PATH,
                                              std::vector<std::string>{"-c", config_.string()});
  if (!process_->started()) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_->has_exited()) {
      return false; // the port was taken, or the configuration refused
    }
    if (port_accepts(port_, address_)) {
      return true;
    }
    std::this_thread::sleep_for(PROBE_PAUSE);
  }
  return false;
}

// The handle is kept, so log() can still be read after the stop; without any start this does
// nothing.
void Mosquitto::stop() {
  if (process_) {
    process_->stop();
  }
}

void Mosquitto::kill_now() {
  if (process_) {
    process_->kill_now();
  }
}

// start() puts a new handle in place of the killed one, so the killed run's log must be read
// before this call.
bool Mosquitto::kill_and_restart(std::chrono::milliseconds wait) {
  kill_now();
  return start(wait);
}

void Mosquitto::listen_on(const std::string& address) {
  std::ifstream in(config_);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string old_line = "listener " + std::to_string(port_) + " " + address_;
  const auto at = text.find(old_line);
  if (at != std::string::npos) {
    text.replace(at, old_line.size(), "listener " + std::to_string(port_) + " " + address);
  }
  std::ofstream(config_) << text;
  address_ = address;
}

bool Mosquitto::require_logins(const std::vector<MosquittoLogin>& logins) {
  const auto passwords = folder_ / "passwords";
  const auto acl = folder_ / "acl";
  std::ofstream acl_out(acl);
  bool made = true;
  for (const MosquittoLogin& login : logins) {
    std::vector<std::string> args{"-b", passwords.string(), login.user, login.password};
    if (&login == &logins.front()) {
      args.insert(args.begin(), "-c");
    }
    made =
        run_program(MOSQUITTO_PASSWD_PATH, args, std::chrono::seconds(10)).exit_code == 0 && made;
    acl_out << "user " << login.user << "\n";
    if (login.access != "deny") {
      acl_out << "topic " << login.access << " #\n";
    }
  }
  // Later lines win over the template's allow_anonymous.
  std::ofstream(config_, std::ios::app)
      << "allow_anonymous false\npassword_file " << passwords.string() << "\nacl_file "
      << acl.string() << "\n";
  return made;
}

void Mosquitto::use_tls(const MosquittoTls& tls) {
  // The listener's settings follow it: the template's one listener is the
  // last one, whatever lines come after it.
  std::ofstream out(config_, std::ios::app);
  out << "cafile " << tls.cafile << "\ncertfile " << tls.certfile << "\nkeyfile " << tls.keyfile
      << "\nrequire_certificate " << (tls.require_certificate ? "true" : "false") << "\n";
  if (!tls.tls_version.empty()) {
    out << "tls_version " << tls.tls_version << "\n";
  }
}

bool Mosquitto::running() const {
  return process_ && process_->started() && !process_->has_exited();
}

pid_t Mosquitto::pid() const {
  return process_ ? process_->pid() : -1;
}

std::string Mosquitto::log() const {
  return process_ ? process_->err() : std::string{};
}

bool Mosquitto::wait_log_contains(std::string_view text, std::chrono::milliseconds wait) {
  return process_ && process_->wait_err_contains(text, wait);
}

ProgramResult mosquitto_pub(std::uint16_t port, const std::string& topic,
                            const std::vector<std::uint8_t>& payload,
                            const std::vector<std::string>& extra,
                            std::chrono::milliseconds timeout) {
  const auto folder = make_folder({}, "mosquitto-pub");
  const auto file = folder / "payload.bin";
  {
    // The inner block closes the stream, and so flushes it, before the client opens the file.
    // Binary mode and an explicit size let zero bytes through.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(payload.data()),
              static_cast<std::streamsize>(payload.size()));
  }
  std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(port),
                                "-t", topic,       "-f", file.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  ProgramResult result = run_program(MOSQUITTO_PUB_PATH, args, timeout);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return result;
}

// Returns without waiting for the subscription; a message published straight away may be missed,
// so the caller has to watch the broker's log first.
std::unique_ptr<StartedProgram> start_mosquitto_sub(std::uint16_t port, const std::string& topic,
                                                    int count,
                                                    const std::vector<std::string>& extra) {
  std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(port),
                                "-t", topic,       "-C", std::to_string(count)};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<StartedProgram>(MOSQUITTO_SUB_PATH, args);
}
