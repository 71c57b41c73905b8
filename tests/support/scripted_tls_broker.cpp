#include "scripted_tls_broker.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "text_file.hpp"

namespace {

int brokers_made = 0;

} // namespace

ScriptedTlsBroker::ScriptedTlsBroker(const TlsMaterial& material, std::uint16_t port,
                                     const std::string& served, const std::string& records,
                                     const std::vector<std::vector<std::uint8_t>>& packets,
                                     const std::vector<std::string>& options)
    : record_(std::filesystem::temp_directory_path() /
              ("tls-record-" + std::to_string(getpid()) + "-" + std::to_string(++brokers_made))) {
  std::ofstream{record_};
  std::vector<std::string> args{TLS_BROKER_SCRIPT,
                                "--port",
                                std::to_string(port),
                                "--cert",
                                material.cert(served),
                                "--key",
                                material.key(served),
                                "--record",
                                record_.string(),
                                "--records",
                                records};
  args.insert(args.end(), options.begin(), options.end());
  for (const std::vector<std::uint8_t>& packet : packets) {
    std::string hex;
    for (const std::uint8_t byte : packet) {
      std::array<char, 3> text{};
      std::snprintf(text.data(), text.size(), "%02x", byte);
      hex += text.data();
    }
    args.push_back(hex);
  }
  process_ = std::make_unique<StartedProgram>("/usr/bin/python3", args);
}

ScriptedTlsBroker::~ScriptedTlsBroker() {
  process_->stop();
  std::error_code ignored;
  std::filesystem::remove(record_, ignored);
}

bool ScriptedTlsBroker::listening(std::chrono::milliseconds wait) {
  return process_->wait_out_contains("listening\n", wait);
}

std::string ScriptedTlsBroker::record() const {
  return read_file(record_);
}
