// What both programs need of their process beside the broker link: the
// process made safe to open the link in, standard output written whole,
// their lines on standard error, and the failure that ends a run. What it
// needs of the platform comes from the link's platform files
// (link/process_platform.hpp); nothing here is platform code.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

// The process.

// Makes the process safe to open the link in; each program calls it first.
// Standard input, output and error are open afterwards (on the null device
// for any that was closed), so that the broker's socket can never take one
// of their numbers and receive the program's text; and a write to a pipe
// whose reader has gone fails with an error instead of ending the process.
void prepare_process();

// True when the process started without a standard output: on POSIX,
// descriptor 1 was closed and prepare_process opened it on the null device.
bool output_was_closed();

// Standard output. Every line goes out whole, in order: a standard output
// that is non-blocking and full is waited for (for room, a second at a
// time, for as long as the broker link is up), not taken for a failure.

// Leaves standard output unbuffered, so that what a write reports is what
// went out, and forgets what earlier writes met. Called at a run's start,
// before anything is written.
void prepare_output();

// Writes `length` bytes of `text`. False when they could not all go out: a
// failure (output_failure() says which) or a link that went down while
// standard output had no room; every later write then fails at once.
bool write_output(const char* text, std::size_t length);

// Gathering: while it is on, write_output and print_output keep their text
// in memory, and flush_output writes all of it in one write (so does a
// write that would not fit, and a line on standard error, which must not
// overtake them). For lines that come together, such as the lines of one
// read from the broker: the caller flushes before anything can make them
// wait. Turning it off flushes.
void gather_output(bool on);

// Writes what gathering holds; false when it could not all go out (as
// write_output).
bool flush_output();

// Room for what gathering holds: the lines of the packets that one read
// from the broker brings, or more are written in one more write.
inline constexpr std::size_t GATHERED_OUTPUT_ROOM = 32768;

// Room for the longest text that one print_output makes: a paragraph of
// --help with the build's defaults in it (under 500 bytes).
inline constexpr std::size_t OUTPUT_TEXT_ROOM = 1024;

// Writes the text that `format` and the values make by printf's rules
// (checked as print_diagnostic's) with write_output.
void print_output(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The error of the write that failed, 0 while none has.
int output_failure();

// Whether a write gave up waiting for room because the link went down.
bool output_given_up_for_link();

// Why output was lost, for a line on standard error: the failed write's
// error, or EAGAIN for a wait for room that the link's end cut short (the
// output had none); 0 while everything went out.
int output_lost_reason();

// The longest time one write took since the last call; a write to an
// output that nobody reads holds the program up for as long.
std::chrono::steady_clock::duration take_output_stall();

// Standard error.

// How much a line on standard error weighs, as the journal's priorities: a
// failure ends the run (or its command), a warning does not.
enum class Severity : std::int32_t { FAILURE = 3, WARNING = 4 };

// Room for the longest line on standard error: the monitor's refused
// PUBLISH, every byte of its topic escaped as \xHH, and its words.
inline constexpr std::size_t DIAGNOSTIC_ROOM = 1024;

// Every line either program writes on standard error goes through here:
// the line that `format` and the values make by printf's rules (the
// compiler checks each call's text against its values, -Wformat), and a
// newline, in one write, behind the journal's priority prefix ("<3>",
// "<4>") when standard error is the systemd journal's stream, as under the
// systemd unit.
void print_diagnostic(Severity severity, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Why a run ended: the line that tells it, formatted where the failure is
// found and told at the run's end behind the program's name (and whatever
// else the program adds). Only the first is kept: later ones mostly follow
// from it (no link, so no answer and no send).

// Room for the longest failure line with the longest values in its gaps.
inline constexpr std::size_t FAILURE_LINE_ROOM = 512;

struct RunFailure {
  bool happened = false;
  std::array<char, FAILURE_LINE_ROOM> line{}; // without the program's name
};

// Formats the failure's line into `failure` by printf's rules (checked as
// print_diagnostic's), unless a failure came before.
void note_failure(RunFailure& failure, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
