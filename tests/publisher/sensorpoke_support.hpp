// What the sensorpoke program tests share beyond the program fixtures: a
// way to run the test build of sensorpoke against the test's broker and a
// check of its error line.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "program_fixture.hpp"

inline ProgramResult run_sensorpoke(const std::vector<std::string>& args) {
  return run_program(POKE_PATH, at_broker(args), std::chrono::seconds(20));
}

// `err` is one line that holds `phrase`.
inline bool is_one_line_with(const std::string& err, const std::string& phrase) {
  return err.find(phrase) != std::string::npos && err.find('\n') == err.size() - 1;
}
