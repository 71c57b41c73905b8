// MQTT 3.1.1 brokers other than mosquitto, run by the tests on private
// loopback ports: aedes (Node) and RabbitMQ with its MQTT plugin. Each is
// started and stopped by its own pid, with its files in a folder of its own.
//
// Every broker here and the mosquitto adapter share one shape, so that one
// set of tests runs against each:
//   missing_reason()  empty when the broker can run on this machine, else
//                     why not (the tests then skip with that reason)
//   start()           true once it accepts MQTT connections
//   wait_subscribed() true once the broker acknowledged a subscription of
//                     client_id to topic
//   stop(), log()
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "examples.hpp"
#include "mosquitto.hpp"
#include "run_program.hpp"

using std::chrono::milliseconds;

// The waits of the tests against real brokers (tests/brokers, tests/cluster):
// generous, since a broker on a busy machine can be slow.
inline constexpr milliseconds SUBSCRIBE_WAIT{30000};
inline constexpr milliseconds LINE_WAIT{15000};
inline constexpr milliseconds RUN_TIMEOUT{15000};

// The end of a long log, for a failure message.
std::string log_tail(const std::string& text);

// `args` after the options that point a program at the broker on 127.0.0.1
// at `port`: the tests' brokers listen on ports claimed at run time.
inline std::vector<std::string> at_port(std::uint16_t port,
                                        const std::vector<std::string>& args = {}) {
  std::vector<std::string> words{"-h", "127.0.0.1", "-p", std::to_string(port)};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// Starts a monitor at `port` and waits until `broker` (anything with the
// brokers' wait_subscribed and log) has acknowledged its three
// subscriptions; a subscription that does not come is a failure of the
// calling test.
template <typename Broker>
std::unique_ptr<StartedProgram> start_subscribed_monitor(const std::string& program,
                                                         std::uint16_t port, Broker& broker) {
  auto watch = std::make_unique<StartedProgram>(program, at_port(port));
  EXPECT_TRUE(watch->started()) << program;
  for (const auto& report : examples::REPORTS) {
    EXPECT_TRUE(broker.wait_subscribed(examples::MONITOR_CLIENT_ID, report.topic, SUBSCRIBE_WAIT))
        << report.topic << "\nmonitor stderr: " << watch->err() << "\n"
        << log_tail(broker.log());
  }
  return watch;
}

// Looks for an executable in PATH; empty when there is none.
std::filesystem::path find_program(std::string_view name);

class MosquittoBroker {
public:
  static constexpr char NAME[] = "mosquitto";
  MosquittoBroker(std::uint16_t port, const std::filesystem::path& folder);

  std::string missing_reason() const;
  bool start();
  void stop();
  bool wait_subscribed(std::string_view client_id, std::string_view topic, milliseconds wait);
  std::string log() const;

private:
  Mosquitto broker_;
};

// aedes, from tests/node_modules (npm ci --prefix tests), started by
// tests/brokers/aedes-broker.mjs under Node.
class AedesBroker {
public:
  static constexpr char NAME[] = "aedes";
  AedesBroker(std::uint16_t port, const std::filesystem::path& folder);
  ~AedesBroker();

  std::string missing_reason() const;
  bool start();
  void stop();
  bool wait_subscribed(std::string_view client_id, std::string_view topic, milliseconds wait);
  std::string log() const;

private:
  std::uint16_t port_;
  std::filesystem::path node_;
  std::unique_ptr<StartedProgram> process_;
};

// Erlang's port mapper (epmd) on a private loopback port: RabbitMQ nodes
// register there, find each other there, and rabbitmqctl finds them there.
class Epmd {
public:
  Epmd();
  ~Epmd();

  // Empty when epmd is in PATH, else why it cannot run.
  std::string missing_reason() const;
  bool start(std::uint16_t port);
  void stop();
  std::string log() const;

private:
  std::filesystem::path program_;
  std::unique_ptr<StartedProgram> process_;
};

// One RabbitMQ node with its MQTT plugin: its own node name, configuration,
// data and log folders, reaching the epmd on `epmd` and taking its HOME (for
// the Erlang cookie) from `home`, both of which the nodes of a cluster
// share. Only the MQTT listener is opened (no AMQP), and every socket is on
// 127.0.0.1.
class RabbitNode {
public:
  struct Settings {
    std::string name; // the node is name@localhost
    std::uint16_t mqtt;
    std::uint16_t epmd;
    std::uint16_t distribution;
    std::filesystem::path folder; // the node's own files
    std::filesystem::path home;
  };
  explicit RabbitNode(Settings settings);
  ~RabbitNode();

  // Empty when RabbitMQ is installed, else why it cannot run.
  static std::string missing_reason();
  // True once it accepts MQTT connections, about ten seconds after the
  // start. A fresh start wipes its folder (a new, unclustered node); a
  // restart keeps its data, and with it the cluster it belongs to.
  bool start(bool fresh = true);
  // SIGTERM to its pid: the node shuts down cleanly.
  void stop();
  bool running() const;
  bool wait_subscribed(std::string_view client_id, std::string_view topic, milliseconds wait);
  std::string log() const;
  std::string node_name() const { return settings_.name + "@localhost"; }
  // rabbitmqctl -n <this node> args...; the command line tool reaches the
  // node through the same epmd and cookie and opens no listener itself.
  ProgramResult control(const std::vector<std::string>& args) const;

private:
  bool write_files() const;

  Settings settings_;
  std::unique_ptr<StartedProgram> process_;
  std::string failure_;
};

// A RabbitMQ node of its own, with an epmd of its own on a private port,
// so that nothing is shared with a RabbitMQ or Erlang node elsewhere on
// the machine.
class RabbitBroker {
public:
  static constexpr char NAME[] = "rabbitmq";
  struct Ports {
    std::uint16_t mqtt;
    std::uint16_t epmd;
    std::uint16_t distribution;
  };
  RabbitBroker(Ports ports, const std::filesystem::path& folder);
  ~RabbitBroker();

  std::string missing_reason() const;
  bool start();
  void stop();
  bool wait_subscribed(std::string_view client_id, std::string_view topic, milliseconds wait);
  std::string log() const;

private:
  Ports ports_;
  Epmd epmd_;
  RabbitNode node_;
  std::string failure_;
};
