// The scripted TLS broker (tests/tls/tls_broker.py, on Python's ssl
// module) for one connection on 127.0.0.1 at a port of the test's, with a
// certificate of the test material (tls_material.hpp); every byte it
// decrypted lands in record(), so a test can tell what a client sent once
// TLS was up.
//
//   ScriptedTlsBroker broker(TlsMaterial::shared(), port, "server", "split", {packet...});
//   ASSERT_TRUE(broker.listening(10s)) << broker.process().err();
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "examples.hpp"
#include "mqtt_bytes.hpp"
#include "named_rows.hpp"
#include "run_program.hpp"
#include "tls_material.hpp"

class ScriptedTlsBroker {
public:
  // `served`: the certificate's name (TlsMaterial::cert); `records`: its
  // --records ("split", "joined"); `packets`: what it sends after the
  // third SUBSCRIBE; `options`: its other options (--end, --pings, ...).
  ScriptedTlsBroker(const TlsMaterial& material, std::uint16_t port, const std::string& served,
                    const std::string& records,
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

// What the record and end cases of the Linux and the Wine TLS tests have
// it send, and what the monitor makes of it.
namespace scripted_tls {

using named_rows::PrintTo;

// After the subscriptions: the three reports, a PINGRESP and a PUBLISH
// too long for the monitor's buffer among them, the last report after it.
inline const std::vector<std::vector<std::uint8_t>> REPORT_STREAM{
    mqtt_bytes::publish(examples::LIGHT.topic, examples::LIGHT.payload),
    mqtt_bytes::pingresp(),
    mqtt_bytes::publish(examples::TEMPERATURE.topic, examples::TEMPERATURE.payload),
    mqtt_bytes::publish(examples::LIGHT.topic, std::vector<std::uint8_t>(300, 0x55)),
    mqtt_bytes::publish(examples::IO.topic, examples::IO.payload),
};
// The monitor's line for the long PUBLISH.
inline const std::string REFUSED_LINE =
    "sensorwatch: PUBLISH on topic \"" + std::string(examples::LIGHT.topic) +
    "\" with a remaining length of " +
    std::to_string(2 + std::string(examples::LIGHT.topic).size() + 300) +
    " bytes is longer than the 200-byte buffer; not shown\n";
// The monitor's lines for the three reports.
inline const std::string REPORT_LINES =
    examples::LIGHT.line + examples::TEMPERATURE.line + examples::IO.line;

// How the broker ends the stream over TLS: with its close_notify, the end
// of its stream; with a TCP end alone, a connection cut short, which the
// monitor must not take for the broker's own end.
struct EndRow {
  const char* name;
  const char* end; // tls_broker.py --end
  const char* reason;
};

inline const EndRow END_ROWS[] = {
    {"CloseNotify", "close_notify",
     "the broker closed the connection (it was stopped, or another client connected as "
     "\"123456\", which closes an older session)"},
    {"CutShort", "cut", "the connection to the broker failed"},
};

} // namespace scripted_tls
