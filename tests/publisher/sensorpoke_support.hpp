// What the sensorpoke program tests share: the program built for this
// group's port, the packets it must send and a way to run it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "fake_broker.hpp"
#include "run_program.hpp"

inline const std::string SENSORPOKE = std::string(PUBLISHER_TEST_PROGRAMS_DIR) + "/sensorpoke";
inline constexpr std::uint16_t POKE_PORT = PUBLISHER_TEST_PORT;

// Every run starts with this CONNECT: client "pubme", clean session,
// keep-alive 20 s.
inline const Bytes CONNECT_BYTES{0x10, 0x11, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02,
                                 0x00, 0x14, 0x00, 0x05, 'p', 'u', 'b', 'm', 'e'};

inline const std::string USAGE_LINE = "usage: sensorpoke TOPIC B1 B2 B3 B4 B5 B6 [B7 [B8]]";

inline ProgramResult run_sensorpoke(const std::vector<std::string>& args) {
  return run_program(SENSORPOKE, args, std::chrono::seconds(20));
}

// `err` is one line that holds `phrase`.
inline bool is_one_line_with(const std::string& err, const std::string& phrase) {
  return err.find(phrase) != std::string::npos && err.find('\n') == err.size() - 1;
}
