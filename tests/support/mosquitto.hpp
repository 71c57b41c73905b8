// Debian's mosquitto broker on 127.0.0.1:<port>, for tests against a real
// broker, with the mosquitto_pub / mosquitto_sub clients beside it.
//
// The broker runs with a configuration file and data folder of its own in
// a fresh folder: the project's one configuration, scripts/mosquitto.conf.in
// (anonymous clients allowed, no persistence, its log on its standard
// error, which the handle captures). It is started and stopped by
// its own pid only.
//
//   if (!Mosquitto::available()) GTEST_SKIP() << Mosquitto::missing_reason();
//   Mosquitto broker(port);
//   ASSERT_TRUE(broker.start()) << broker.log();
//   auto sent = mosquitto_pub(port, "546C0E83455C/LIGHT/RES", payload);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "run_program.hpp"

inline constexpr char MOSQUITTO_PATH[] = "/usr/sbin/mosquitto";
inline constexpr char MOSQUITTO_PUB_PATH[] = "/usr/bin/mosquitto_pub";
inline constexpr char MOSQUITTO_SUB_PATH[] = "/usr/bin/mosquitto_sub";
inline constexpr char MOSQUITTO_PASSWD_PATH[] = "/usr/bin/mosquitto_passwd";

// True when something accepts a TCP connection on 127.0.0.1:port (or
// `address`, IPv4 or IPv6) now.
bool port_accepts(std::uint16_t port, const std::string& address = "127.0.0.1");

// A client the broker knows by name and password, and what the ACL lets
// it do on every topic: "readwrite", "read", "write" or "deny".
struct MosquittoLogin {
  std::string user;
  std::string password;
  std::string access;
};

// A TLS listener's settings, in mosquitto's words: the authorities that
// sign the clients' certificates, the broker's certificate and key,
// whether a client must show a certificate, and the one TLS version
// allowed ("tlsv1.1"; empty: mosquitto's default, 1.2 and later).
struct MosquittoTls {
  std::string cafile;
  std::string certfile;
  std::string keyfile;
  bool require_certificate = false;
  std::string tls_version;
};

class Mosquitto {
public:
  // Writes the configuration into a new folder under `parent` (the
  // system's temporary folder when empty); starts nothing yet.
  explicit Mosquitto(std::uint16_t port, const std::filesystem::path& parent = {});
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // The broker and both clients are installed.
  static bool available();
  static std::string missing_reason();

  // Starts the broker and waits until it accepts connections. False when
  // it did not come up within the wait (its log tells why).
  bool start(std::chrono::milliseconds wait = std::chrono::milliseconds(10000));
  // SIGTERM to its pid, then SIGKILL if it lingers; waits until it is gone.
  void stop();
  // SIGKILL to its pid: a broker that dies without a word to its clients.
  void kill_now();
  // Kills it and starts a new one on the same port and configuration.
  bool kill_and_restart(std::chrono::milliseconds wait = std::chrono::milliseconds(10000));

  // Before start(): the one listener on `address` instead of 127.0.0.1.
  void listen_on(const std::string& address);
  // Before start(): only the given clients are let in (mosquitto_passwd
  // makes the password file), each with its access to every topic. False
  // when mosquitto_passwd failed.
  bool require_logins(const std::vector<MosquittoLogin>& logins);
  // Before start(): the listener speaks TLS only.
  void use_tls(const MosquittoTls& tls);

  bool running() const;
  pid_t pid() const;
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The broker's own log (its standard error) of the current run.
  std::string log() const;
  // Waits until the log holds `text`. Subscriptions are logged as
  // "<client id> <qos> <topic>", so a test can wait for a client to be
  // subscribed before it publishes.
  bool wait_log_contains(std::string_view text, std::chrono::milliseconds wait);

private:
  std::uint16_t port_;
  std::filesystem::path folder_;
  std::filesystem::path config_;
  std::string address_ = "127.0.0.1";
  std::unique_ptr<StartedProgram> process_;
};

// mosquitto_pub of one message with a binary payload, sent from a file
// (-f), QoS 0 unless `extra` says otherwise.
ProgramResult mosquitto_pub(std::uint16_t port, const std::string& topic,
                            const std::vector<std::uint8_t>& payload,
                            const std::vector<std::string>& extra = {},
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// mosquitto_sub for `count` messages (-C count) on `topic`; it runs until
// they came. The output is one line per message as mosquitto_sub formats
// it (`extra` may add -F and the like).
std::unique_ptr<StartedProgram> start_mosquitto_sub(std::uint16_t port, const std::string& topic,
                                                    int count,
                                                    const std::vector<std::string>& extra = {});
