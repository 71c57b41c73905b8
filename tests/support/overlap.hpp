// Rounds of sensorpoke runs started together on one topic, with one
// subscriber that stays connected throughout: how many runs exited 0, how
// many of their commands the subscriber received, and how many runs exited
// 0 although their command never arrived (the fault the exit status exists
// to prevent).
//
// Each run publishes a payload of its own (A5, round, run, 00 00 00), so the
// subscriber's output (one hexadecimal payload a line, mosquitto_sub -F %x)
// tells which runs arrived.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "run_program.hpp"

struct OverlapFigures {
  int runs = 0;
  int exited_zero = 0;
  int exited_one = 0;
  int other_endings = 0; // any other status, a signal or a timeout
  int received = 0;      // commands the subscriber got, each counted once
  int lost_but_zero = 0; // exited 0, never received
  int received_but_one = 0;
  std::string first_other; // how the first run with another ending ended
};

// The hexadecimal payload line mosquitto_sub -F %x prints for a run.
std::string overlap_payload_line(int round, int run);

// Runs `rounds` rounds of `per_round` copies of `program` started at once,
// each given the topic and its payload's six bytes; every round ends before
// the next starts. Waits for the subscriber to go quiet, then counts.
// `options` go before the topic (the broker's -h and -p).
OverlapFigures run_overlapping(const std::string& program, const std::string& topic, int rounds,
                               int per_round, const StartedProgram& subscriber,
                               const std::vector<std::string>& options = {});

// One line for the test's log.
std::string describe(const OverlapFigures& figures);

// mosquitto_sub's arguments for the subscriber that run_overlapping reads.
inline const std::vector<std::string> OVERLAP_SUBSCRIBER_FORMAT{"-F", "%x"};

// How many runs start together, and how many times.
struct OverlapRounds {
  int rounds;
  int per_round;

  constexpr int runs() const { return rounds * per_round; }
};

// The rounds against a broker behind a delay, run and judged: their figures
// printed after `setting`; no run exited 0 for a command that never
// arrived, every run exited 0 or 1, and some exited 0.
void expect_delayed_rounds_sound(const std::string& setting, const std::string& program,
                                 const std::string& topic, OverlapRounds rounds,
                                 const StartedProgram& subscriber);
