// The scripted TLS broker (tests/tls/tls_broker.py, on Python's ssl
// module) for one connection on 127.0.0.1 at a port of the test's, with a
// certificate of the test material (tls_material.hpp); every byte it
// decrypted lands in record(), so a test can tell what a client sent once
// TLS was up.
//
//   ScriptedTlsBroker broker(port, "server", "split", {packet...});
//   ASSERT_TRUE(broker.listening(10s)) << broker.process().err();
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "run_program.hpp"

class ScriptedTlsBroker {
public:
  // `served`: the certificate's name (TlsMaterial::cert); `records`: its
  // --records ("split", "joined"); `packets`: what it sends after the
  // third SUBSCRIBE; `options`: its other options (--end, --pings, ...).
  ScriptedTlsBroker(std::uint16_t port, const std::string& served, const std::string& records,
                    const std::vector<std::vector<std::uint8_t>>& packets = {},
                    const std::vector<std::string>& options = {});
  ~ScriptedTlsBroker();
  ScriptedTlsBroker(const ScriptedTlsBroker&) = delete;
  ScriptedTlsBroker& operator=(const ScriptedTlsBroker&) = delete;

  // True once it accepts connections.
  bool listening(std::chrono::milliseconds wait);
  std::string record() const;
  StartedProgram& process() { return *process_; }

private:
  std::filesystem::path record_;
  std::unique_ptr<StartedProgram> process_;
};
