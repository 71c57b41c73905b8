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
//   TELLS_TAKEN_OVER_CLIENT  whether a client that the broker drops for a
//                     newer one of its name can tell from how the connection
//                     ends that its last PUBLISH was not taken
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "mosquitto.hpp"
#include "run_program.hpp"

using std::chrono::milliseconds;

// Looks for an executable in PATH; empty when there is none.
std::filesystem::path find_program(std::string_view name);

class MosquittoBroker {
public:
  static constexpr char NAME[] = "mosquitto";
  static constexpr bool TELLS_TAKEN_OVER_CLIENT = true;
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
  static constexpr bool TELLS_TAKEN_OVER_CLIENT = true;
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

// A RabbitMQ node of its own: its own node name, configuration, data and
// log folders and HOME (for the Erlang cookie), and an Erlang port mapper
// (epmd) of its own on a private port, so that nothing is shared with a
// RabbitMQ or Erlang node elsewhere on the machine. Only the MQTT listener
// is opened (no AMQP), and every socket is on 127.0.0.1.
class RabbitBroker {
public:
  static constexpr char NAME[] = "rabbitmq";
  // RabbitMQ reads the PUBLISH of a client it is about to drop for a
  // duplicate identifier, then drops it with the client and ends the
  // connection in order: nothing on the connection tells that apart.
  static constexpr bool TELLS_TAKEN_OVER_CLIENT = false;
  struct Ports {
    std::uint16_t mqtt;
    std::uint16_t epmd;
    std::uint16_t distribution;
  };
  RabbitBroker(Ports ports, const std::filesystem::path& folder);
  ~RabbitBroker();

  std::string missing_reason() const;
  // The node takes about ten seconds to accept MQTT connections.
  bool start();
  void stop();
  bool wait_subscribed(std::string_view client_id, std::string_view topic, milliseconds wait);
  std::string log() const;

private:
  bool write_files() const;

  Ports ports_;
  std::filesystem::path folder_;
  std::filesystem::path epmd_;
  std::unique_ptr<StartedProgram> epmd_process_;
  std::unique_ptr<StartedProgram> node_process_;
  std::string failure_;
};
