// sensorpoke's failures, each formatted where it happens by printf's
// rules: the compiler checks every call's text against its values
// (-Wformat), as it does printf's own. Every line on standard error goes
// through the link's print_diagnostic.
#pragma once

#include <array>
#include <cstdint>

#include "link.hpp"

// Room for the longest failure line with the longest values in its gaps.
inline constexpr std::size_t FAILURE_LINE_ROOM = 512;

// The run's first failure. Only the first is told: later ones mostly
// follow from it (no link, so no answer and no send).
struct FirstFailure {
  bool happened = false;
  std::array<char, FAILURE_LINE_ROOM> line{}; // after "sensorpoke: "
};

// Formats the failure's line into `first`, unless a failure came before.
void note_failure(FirstFailure& first, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// "sensorpoke: " and the first failure's line, when there was one.
void report_failure(const FirstFailure& first);
