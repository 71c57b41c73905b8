#include "brokers.hpp"

#include "text_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr milliseconds POLL_PAUSE{50};
constexpr milliseconds AEDES_START_WAIT{20000};
// About ten seconds on an idle machine; far more while the whole suite runs.
constexpr milliseconds RABBIT_START_WAIT{120000};
constexpr milliseconds RABBIT_STOP_GRACE{30000};
constexpr milliseconds EPMD_START_WAIT{5000};

constexpr char RABBIT_SERVER[] = "/usr/lib/rabbitmq/bin/rabbitmq-server";
constexpr char RABBIT_CONTROL[] = "/usr/lib/rabbitmq/bin/rabbitmqctl";
// join_cluster and its neighbours take a few seconds; far more on a busy machine.
constexpr milliseconds RABBIT_CONTROL_WAIT{120000};
// The env program takes NAME=value arguments before the command, which is how the RabbitMQ
// programs get their settings without changing the environment of the test process.
constexpr char ENV_PROGRAM[] = "/usr/bin/env";

bool is_executable(const std::filesystem::path& path) {
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

// Polls `condition` until it holds, the process has ended, or the wait is over.
template <typename Condition>
bool poll_until(const StartedProgram& process, milliseconds wait, Condition condition) {
  // The steady clock keeps the deadline right when the system time is changed during a wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (condition()) {
      return true;
    }
    // The condition is tried once more after an exit or a passed deadline, because it may have
    // become true since the check above, for example through a last line written just before the
    // process ended. A true result therefore does not mean that the process is still running.
    if (process.has_exited() || std::chrono::steady_clock::now() >= deadline) {
      return condition();
    }
    std::this_thread::sleep_for(POLL_PAUSE);
  }
}

// The Erlang process id ("<0.717.0>") written just before `marker` on the
// same line of a RabbitMQ log, or empty.
std::string erlang_pid_before(const std::string& log, std::size_t marker) {
  const auto line_start = log.rfind('\n', marker);
  const auto open = log.rfind('<', marker);
  // Without a newline before the marker, the marker is on the first line of the log and any "<"
  // found belongs to it. Otherwise a "<" before that newline comes from an earlier line, and its
  // id must not be taken for this one.
  if (open == std::string::npos || (line_start != std::string::npos && open < line_start)) {
    return {};
  }
  // The id has to be closed before the marker. In "<0.717.0> Received", with the marker at
  // "Received", open is at 0 and close at 8, so the nine characters "<0.717.0>" are returned.
  const auto close = log.find('>', open);
  return close == std::string::npos || close > marker ? std::string{}
                                                      : log.substr(open, close - open + 1);
}

// RabbitMQ's debug log names the client in its CONNECT line and the topics
// in its SUBSCRIBE lines (wrapped onto further lines when long, each with
// the same prefix); the connection's Erlang process id ties them.
bool rabbit_log_shows_subscription(const std::string& log, std::string_view client_id,
                                   std::string_view topic) {
  // The closing quotes make both matches exact: a client "watch" does not match "watch2", nor a
  // topic "a/b" the longer "a/b/c".
  const std::string connect = "Received a CONNECT, client ID: \"" + std::string(client_id) + "\"";
  const std::string quoted_topic = "\"" + std::string(topic) + "\"";
  // A client may connect more than once, each time under another Erlang process id, so every
  // CONNECT line with its name is tried until one leads to the topic.
  for (auto at = log.find(connect); at != std::string::npos; at = log.find(connect, at + 1)) {
    const std::string pid = erlang_pid_before(log, at);
    if (pid.empty() || log.find(pid + " Received a SUBSCRIBE", at) == std::string::npos) {
      continue;
    }
    // Other clients' lines may name the same topic, so a hit counts only when its own line carries
    // the id of this connection. Wrapped lines still match, since each repeats that prefix.
    for (auto hit = log.find(quoted_topic, at); hit != std::string::npos;
         hit = log.find(quoted_topic, hit + 1)) {
      if (erlang_pid_before(log, hit) == pid) {
        return true;
      }
    }
  }
  return false;
}

// Clears ok on a failure and never sets it back to true, so several writes can share one flag that
// is read once at the end.
void write_file(const std::filesystem::path& path, std::string_view text, bool& ok) {
  std::ofstream out(path);
  out << text;
  ok = ok && static_cast<bool>(out);
}

} // namespace

// Keeps the last 3000 bytes, where the cause of a failure is most likely to be. A text of 3001
// bytes loses its first byte and gains the leading dots; one of 3000 comes back unchanged.
std::string log_tail(const std::string& text) {
  constexpr std::size_t KEEP = 3000;
  return text.size() <= KEEP ? text : "..." + text.substr(text.size() - KEEP);
}

// Walks PATH from left to right and returns the first match, with a fixed list of folders when
// PATH is not set. Empty entries, which a shell would read as the current folder, are skipped.
std::filesystem::path find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    const auto candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && is_executable(candidate)) {
      return candidate;
    }
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return {};
}

// --- mosquitto ---

MosquittoBroker::MosquittoBroker(std::uint16_t port, const std::filesystem::path& folder)
    : broker_(port, folder) {}

std::string MosquittoBroker::missing_reason() const {
  return Mosquitto::available() ? std::string{} : Mosquitto::missing_reason();
}

bool MosquittoBroker::start() {
  return broker_.start();
}

void MosquittoBroker::stop() {
  broker_.stop();
}

// The 0 in the searched text is the granted QoS, so a subscription granted at QoS 1 or 2 is not
// found and the wait runs out.
bool MosquittoBroker::wait_subscribed(std::string_view client_id, std::string_view topic,
                                      milliseconds wait) {
  // mosquitto logs each granted subscription as "<client> <qos> <topic>".
  return broker_.wait_log_contains(std::string(client_id) + " 0 " + std::string(topic), wait);
}

std::string MosquittoBroker::log() const {
  return broker_.log();
}

// --- aedes ---

AedesBroker::AedesBroker(std::uint16_t port, const std::filesystem::path&)
    : port_(port), node_(find_program("node")) {}

AedesBroker::~AedesBroker() {
  stop();
}

std::string AedesBroker::missing_reason() const {
  if (node_.empty()) {
    return "Node is not installed (no node in PATH): scripts/install-deps installs the nodejs "
           "package";
  }
  if (!std::filesystem::exists(std::filesystem::path(TESTS_SOURCE_DIR) / "node_modules" / "aedes" /
                               "package.json")) {
    return "aedes is not installed in " TESTS_SOURCE_DIR "/node_modules: run "
           "npm ci --prefix tests (scripts/test does)";
  }
  return {};
}

bool AedesBroker::start() {
  stop();
  process_ = std::make_unique<StartedProgram>(
      node_.string(), std::vector<std::string>{TESTS_SOURCE_DIR "/brokers/aedes-broker.mjs",
                                               std::to_string(port_)});
  // The script's own line is the sign of readiness, and it must name the port that was passed to
  // it.
  return process_->started() &&
         process_->wait_out_contains("listening " + std::to_string(port_), AEDES_START_WAIT);
}

void AedesBroker::stop() {
  if (process_) {
    process_->stop();
  }
}

bool AedesBroker::wait_subscribed(std::string_view client_id, std::string_view topic,
                                  milliseconds wait) {
  // The newline ends the match at the end of the topic; without it, waiting for "a/b" would also
  // accept a subscription to "a/b/c".
  return process_ &&
         process_->wait_out_contains(
             "subscribed " + std::string(client_id) + " " + std::string(topic) + "\n", wait);
}

std::string AedesBroker::log() const {
  return process_ ? process_->out() + process_->err() : std::string{};
}

// --- RabbitMQ ---

Epmd::Epmd() : program_(find_program("epmd")) {}

Epmd::~Epmd() {
  stop();
}

std::string Epmd::missing_reason() const {
  return program_.empty() ? "Erlang's epmd is not in PATH: scripts/install-deps installs "
                            "rabbitmq-server and with it Erlang"
                          : std::string{};
}

bool Epmd::start(std::uint16_t port) {
  stop();
  process_ = std::make_unique<StartedProgram>(
      program_.string(),
      std::vector<std::string>{"-port", std::to_string(port), "-address", "127.0.0.1"});
  // An accepting port alone is no proof: if another program already holds it, this epmd exits
  // while the connection still succeeds. The second check turns that into a failed start.
  return poll_until(*process_, EPMD_START_WAIT, [&] { return port_accepts(port); }) &&
         !process_->has_exited();
}

void Epmd::stop() {
  if (process_) {
    process_->stop();
  }
}

std::string Epmd::log() const {
  return process_ ? process_->err() : std::string{};
}

RabbitNode::RabbitNode(Settings settings) : settings_(std::move(settings)) {}

RabbitNode::~RabbitNode() {
  stop();
}

std::string RabbitNode::missing_reason() {
  if (!is_executable(RABBIT_SERVER)) {
    return std::string("RabbitMQ is not installed (no ") + RABBIT_SERVER +
           "): scripts/install-deps installs the rabbitmq-server package";
  }
  return {};
}

// Builds the node's folder from nothing. Errors from the folder calls are ignored because a node
// folder that could not be created shows up when the files in it cannot be opened.
bool RabbitNode::write_files() const {
  const auto& folder = settings_.folder;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  for (const char* sub : {"mnesia", "log"}) {
    std::filesystem::create_directories(folder / sub, ignored);
  }
  // Comes after the wipe because home may lie inside the node's folder, as it does for
  // RabbitBroker; created earlier, it would be removed again.
  std::filesystem::create_directories(settings_.home, ignored);
  bool ok = true;
  // MQTT only: no AMQP listener. The debug level on the console is what
  // shows the subscriptions (wait_subscribed).
  write_file(folder / "rabbitmq.conf",
             "listeners.tcp = none\n"
             "mqtt.listeners.tcp.default = 127.0.0.1:" +
                 std::to_string(settings_.mqtt) +
                 "\n"
                 "mqtt.allow_anonymous = true\n"
                 "log.file = false\n"
                 "log.console = true\n"
                 "log.console.level = debug\n",
             ok);
  // The file holds an Erlang list, and the full stop after it is part of the syntax.
  write_file(folder / "enabled_plugins", "[rabbitmq_mqtt].\n", ok);
  return ok;
}

bool RabbitNode::start(bool fresh) {
  stop();
  failure_.clear();
  // A restart skips write_files altogether, so it relies on the configuration and data left by an
  // earlier fresh start.
  if (fresh && !write_files()) {
    failure_ = "could not write the node's files under " + settings_.folder.string();
    return false;
  }
  const auto dir = settings_.folder.string();
  // The node itself, started straight from RabbitMQ's own script (Debian's
  // wrapper in /usr/sbin would switch to the rabbitmq user and its files).
  // With input allowed the script execs the Erlang VM, so the pid is the
  // node's; -noinput keeps the VM from reading standard input. SIGTERM
  // stops it cleanly.
  process_ = std::make_unique<StartedProgram>(
      ENV_PROGRAM,
      std::vector<std::string>{
          "HOME=" + settings_.home.string(),
          "ERL_EPMD_PORT=" + std::to_string(settings_.epmd),
          "RABBITMQ_NODENAME=" + node_name(),
          "RABBITMQ_CONFIG_FILE=" + dir + "/rabbitmq.conf",
          "RABBITMQ_ADVANCED_CONFIG_FILE=" + dir + "/advanced.config",
          "RABBITMQ_MNESIA_BASE=" + dir + "/mnesia",
          "RABBITMQ_LOG_BASE=" + dir + "/log",
          "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir + "/enabled_plugins",
          "RABBITMQ_DIST_PORT=" + std::to_string(settings_.distribution),
          "RABBITMQ_ALLOW_INPUT=true",
          "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-noinput -kernel inet_dist_use_interface "
          "{127,0,0,1}",
          RABBIT_SERVER,
      });
  // As with epmd, the port may be answered by another program, so the node itself must also still
  // be running.
  if (!poll_until(*process_, RABBIT_START_WAIT, [&] { return port_accepts(settings_.mqtt); }) ||
      process_->has_exited()) {
    failure_ = "the RabbitMQ node " + node_name() + " did not accept MQTT connections on port " +
               std::to_string(settings_.mqtt);
    return false;
  }
  return true;
}

void RabbitNode::stop() {
  if (process_) {
    process_->stop(RABBIT_STOP_GRACE);
  }
}

// RabbitMQ keeps a client's subscriptions in a queue named after it and
// binds that queue with the topic's levels joined by dots; a listing holds
// a queue's name and a routing key a line, tab apart.
bool rabbit_bindings_show(const std::string& listing, std::string_view client_id,
                          std::string_view topic) {
  std::string key(topic);
  std::replace(key.begin(), key.end(), '/', '.');
  const std::string queue = "mqtt-subscription-" + std::string(client_id) + "qos";
  for (const std::string& line : lines_of(listing)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos && line.compare(0, queue.size(), queue) == 0 &&
        line.substr(tab + 1) == key) {
      return true;
    }
  }
  return false;
}

bool RabbitNode::running() const {
  return process_ && !process_->has_exited();
}

bool RabbitNode::wait_subscribed(std::string_view client_id, std::string_view topic,
                                 milliseconds wait) {
  // The log shows a SUBSCRIBE as it arrives, before the queue is bound; the
  // bindings' listing shows when messages reach it. The listing costs a
  // second or two (the tool starts an Erlang node), so it waits for the log.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (!process_ || !poll_until(*process_, wait, [&] {
        return rabbit_log_shows_subscription(process_->out(), client_id, topic);
      })) {
    return false;
  }
  const auto left =
      std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  return poll_until(*process_, left, [&] {
    const ProgramResult listing = control(
        {"list_bindings", "--quiet", "--no-table-headers", "destination_name", "routing_key"});
    return listing.exit_code == 0 && rabbit_bindings_show(listing.out, client_id, topic);
  });
}

std::string RabbitNode::log() const {
  std::string text = failure_.empty() ? std::string{} : failure_ + "\n";
  if (process_) {
    text += process_->out() + process_->err();
  }
  return text;
}

ProgramResult RabbitNode::control(const std::vector<std::string>& args) const {
  // -dist_listen false: the tool only calls out, so it needs no port of
  // its own (it would otherwise listen in 35672-35682).
  std::vector<std::string> command{
      "HOME=" + settings_.home.string(),
      "ERL_EPMD_PORT=" + std::to_string(settings_.epmd),
      "RABBITMQ_CTL_ERL_ARGS=-dist_listen false",
      RABBIT_CONTROL,
      "-n",
      node_name(),
  };
  // The caller's arguments follow the node option, so the first of them is the rabbitmqctl
  // command.
  command.insert(command.end(), args.begin(), args.end());
  return run_program(ENV_PROGRAM, command, RABBIT_CONTROL_WAIT);
}

// The MQTT port makes the node name and folder distinct: port 1883 gives sensortools1883@localhost
// with its files in rabbitmq-1883. Home is inside that folder, so each fresh start also discards
// the old Erlang cookie.
RabbitBroker::RabbitBroker(Ports ports, const std::filesystem::path& folder)
    : ports_(ports), node_({"sensortools" + std::to_string(ports.mqtt), ports.mqtt, ports.epmd,
                            ports.distribution, folder / ("rabbitmq-" + std::to_string(ports.mqtt)),
                            folder / ("rabbitmq-" + std::to_string(ports.mqtt)) / "home"}) {}

RabbitBroker::~RabbitBroker() {
  stop();
}

std::string RabbitBroker::missing_reason() const {
  if (auto reason = RabbitNode::missing_reason(); !reason.empty()) {
    return reason;
  }
  return epmd_.missing_reason();
}

// The node registers with epmd as it boots, so epmd has to be up first. When the node fails, its
// reason stays in the node's own log and epmd keeps running until the next stop.
bool RabbitBroker::start() {
  stop();
  failure_.clear();
  if (!epmd_.start(ports_.epmd)) {
    failure_ = "epmd did not start on port " + std::to_string(ports_.epmd) + ": " + epmd_.log();
    return false;
  }
  return node_.start();
}

// The reverse of the start order, so that epmd outlives the node registered with it.
void RabbitBroker::stop() {
  node_.stop();
  epmd_.stop();
}

bool RabbitBroker::wait_subscribed(std::string_view client_id, std::string_view topic,
                                   milliseconds wait) {
  return node_.wait_subscribed(client_id, topic, wait);
}

std::string RabbitBroker::log() const {
  std::string text = failure_.empty() ? std::string{} : failure_ + "\n";
  return text + epmd_.log() + node_.log();
}
