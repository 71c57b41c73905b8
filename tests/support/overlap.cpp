#include "overlap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "text_file.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto RUN_WAIT = 30s;
// The subscriber has gone quiet when nothing new came for this long.
constexpr auto QUIET = 1500ms;
// Bounds the whole wait, even if output keeps trickling in.
constexpr auto QUIET_LIMIT = 20s;
constexpr auto POLL = 100ms;

// Two lowercase digits of the low byte: 26 gives 1a, and 256 gives 00 just as 0 does. Payloads
// therefore tell runs apart only while round and run stay below 256.
std::string hex(int value) {
  std::array<char, 4> text{};
  std::snprintf(text.data(), text.size(), "%02x", value & 0xFF);
  return text.data();
}

// As a set, a line printed twice counts once.
std::set<std::string> distinct_lines(const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  return {lines.begin(), lines.end()};
}

// Waits until the subscriber's output holds every line of `expected` or
// stops growing. A count would not do: the lines of runs that exited 1 may
// arrive too, and reach it before a line still on its way.
void wait_quiet(const StartedProgram& subscriber, const std::set<std::string>& expected) {
  const auto limit = std::chrono::steady_clock::now() + QUIET_LIMIT;
  std::size_t size = subscriber.out().size();
  auto last_change = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(POLL);
    const std::string out = subscriber.out();
    const std::set<std::string> received = distinct_lines(out);
    if (std::includes(received.begin(), received.end(), expected.begin(), expected.end())) {
      return;
    }
    if (out.size() != size) {
      size = out.size();
      last_change = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_change >= QUIET) {
      return;
    }
  }
}

} // namespace

// Round 3, run 26 gives a5031a000000. It must match the arguments that run_overlapping passes to
// the program.
std::string overlap_payload_line(int round, int run) {
  return "a5" + hex(round) + hex(run) + "000000";
}

OverlapFigures run_overlapping(const std::string& program, const std::string& topic, int rounds,
                               int per_round, const StartedProgram& subscriber,
                               const std::vector<std::string>& options) {
  struct Ending {
    int round;
    int run;
    ProgramResult result;
  };
  std::vector<Ending> endings;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::unique_ptr<StartedProgram>> started;
    for (int run = 0; run < per_round; ++run) {
      std::vector<std::string> args = options;
      args.insert(args.end(), {topic, "a5", hex(round), hex(run), "0", "0", "0"});
      started.push_back(std::make_unique<StartedProgram>(program, args));
    }
    for (int run = 0; run < per_round; ++run) {
      StartedProgram& poke = *started[static_cast<std::size_t>(run)];
      if (!poke.wait_exit(RUN_WAIT)) {
        poke.kill_now();
      }
      poke.stop();
      endings.push_back({round, run, poke.result()});
    }
  }
  OverlapFigures figures;
  figures.runs = rounds * per_round;
  std::set<std::string> owed;
  for (const Ending& ending : endings) {
    if (ending.result.exited() && ending.result.exit_code == 0) {
      owed.insert(overlap_payload_line(ending.round, ending.run));
    }
  }
  wait_quiet(subscriber, owed);
  const std::set<std::string> received = distinct_lines(subscriber.out());
  for (const Ending& ending : endings) {
    const bool arrived = received.contains(overlap_payload_line(ending.round, ending.run));
    figures.received += arrived ? 1 : 0;
    const ProgramResult& result = ending.result;
    if (result.exited() && result.exit_code == 0) {
      ++figures.exited_zero;
      figures.lost_but_zero += arrived ? 0 : 1;
    } else if (result.exited() && result.exit_code == 1) {
      ++figures.exited_one;
      figures.received_but_one += arrived ? 1 : 0;
    } else {
      if (figures.other_endings == 0) {
        figures.first_other = "status " + std::to_string(result.exit_code) + ", signal " +
                              std::to_string(result.signal) + ", stderr: " + result.err;
      }
      ++figures.other_endings;
    }
  }
  return figures;
}

std::string describe(const OverlapFigures& f) {
  std::ostringstream text;
  text << f.runs << " runs: " << f.exited_zero << " exited 0, " << f.exited_one << " exited 1, "
       << f.other_endings << " ended otherwise; " << f.received << " received; " << f.lost_but_zero
       << " lost but exited 0; " << f.received_but_one << " received but exited 1";
  return text.str();
}

void expect_delayed_rounds_sound(const std::string& setting, const std::string& program,
                                 const std::string& topic, OverlapRounds rounds,
                                 const StartedProgram& subscriber) {
  const OverlapFigures figures =
      run_overlapping(program, topic, rounds.rounds, rounds.per_round, subscriber);
  std::printf("%s, %d rounds of %d runs together: %s\n", setting.c_str(), rounds.rounds,
              rounds.per_round, describe(figures).c_str());
  EXPECT_EQ(figures.lost_but_zero, 0) << describe(figures);
  EXPECT_EQ(figures.other_endings, 0) << figures.first_other;
  EXPECT_GT(figures.exited_zero, 0) << describe(figures);
}
