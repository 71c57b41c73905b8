// sensorpoke's lines on standard error, each formatted where it happens by
// printf's rules: the compiler checks every call's text against its values
// (-Wformat), as it does printf's own.
#pragma once

#include <array>
#include <cstdint>

// How much a line on standard error weighs, as the journal's priorities: a
// failure ends the run (or its command), a warning does not.
enum class Severity : std::int32_t { FAILURE = 3, WARNING = 4 };

// Every line the run writes on standard error goes through here: the line
// that `format` and the values make (without its newline) and a newline in
// one piece, behind the journal's priority prefix ("<3>", "<4>") when
// standard error is the journal (link_error_is_journal).
void print_diagnostic(Severity severity, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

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
