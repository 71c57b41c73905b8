// What the monitor's program tests share beyond program_fixture.hpp, in
// both builds of it: the two ways standard output fails a report line,
// with the line the monitor ends on; a burst of counted reports; the round
// trip of a case's bytes through the running loop, and a reader of its
// output that stalls.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "named_rows.hpp"
#include "program_fixture.hpp"

namespace monitor_loop {

using named_rows::PrintTo;

// A report line that standard output cannot take, and all of standard
// error the monitor ends with then.
struct OutputFailure {
  const char* name;
  ChildStreams streams;
  const char* err;
};

inline ChildStreams output_to_full_device() {
  ChildStreams streams;
  streams.out_file = "/dev/full";
  return streams;
}

inline ChildStreams output_reader_gone() {
  ChildStreams streams;
  streams.out_reader_gone = true;
  return streams;
}

inline const std::array<OutputFailure, 2> OUTPUT_FAILURES{
    OutputFailure{"full_device", output_to_full_device(),
                  "sensorwatch: standard output does not take the report lines (No space left "
                  "on device); exiting\n"},
    OutputFailure{"reader_gone", output_reader_gone(),
                  "sensorwatch: standard output does not take the report lines (Broken pipe); "
                  "exiting\n"}};

// Standard output a non-blocking pipe of 4 KiB, which a stalled reader
// soon fills.
inline ChildStreams small_nonblocking_output() {
  ChildStreams streams;
  streams.out_nonblocking = true;
  streams.out_pipe_size = 4096;
  return streams;
}

// IO reports in one run of bytes, the first two payload bytes of each
// counting up from 0, and the lines they print.
struct CountedBurst {
  Bytes bytes;
  std::string lines;
};

inline CountedBurst counted_burst(int count) {
  CountedBurst burst;
  for (int i = 0; i < count; ++i) {
    const auto high = static_cast<std::uint8_t>(i >> 8);
    const auto low = static_cast<std::uint8_t>(i);
    const Bytes report = publish(examples::IO.topic, {high, low, 0, 0, 0, 0, 1, 2, 3});
    burst.bytes.insert(burst.bytes.end(), report.begin(), report.end());
    char line[96];
    std::snprintf(line, sizeof line,
                  "Rx Mac: %x %x 0 0 0 0 Status: 1 , IO Number: 2 , IO State: 3\n", high, low);
    burst.lines += line;
  }
  return burst;
}

} // namespace monitor_loop

// The monitor against the scripted broker, with what its cases send once
// the loop runs.
class MonitorLoopTest : public ScriptedBrokerTest {
protected:
  // Sends `pieces`, each followed by a pause of `gap`, then the marker;
  // once its line is out everything before it has been handled. The
  // monitor must still run then; it is stopped, and what it printed and
  // what the broker heard are left to the case.
  void send_then_stop(const std::vector<Bytes>& pieces, std::chrono::milliseconds gap = {}) {
    for (const Bytes& piece : pieces) {
      ASSERT_TRUE(broker_.send(piece));
      std::this_thread::sleep_for(gap);
    }
    send_marker_and_wait();
    EXPECT_FALSE(watch_->has_exited()) << watch_->err();
    watch_->stop();
  }

  // The same for the group's monitor against the good broker, from its
  // start.
  void run_loop_through(const std::vector<Bytes>& pieces) {
    script_good_broker();
    start_watch();
    wait_for_loop();
    send_then_stop(pieces);
  }

  // With the loop running on small_nonblocking_output() after printing
  // `before`: its reader stops for 3 s while 300 reports come. The monitor
  // waits for room when the pipe is full and goes on; every line arrives
  // once, in order, and nothing is said on standard error.
  void expect_stalled_output_loses_nothing(const std::string& before) {
    const monitor_loop::CountedBurst burst = monitor_loop::counted_burst(300);
    const std::string expected = before + burst.lines;
    watch_->hold_output(3s);
    ASSERT_TRUE(broker_.send(burst.bytes));
    ASSERT_TRUE(watch_->wait_out_lines(lines_of(expected).size(), 60s))
        << "lines: " << watch_->out_lines().size() << "\n"
        << watch_->err();
    EXPECT_FALSE(watch_->has_exited()) << watch_->err();
    watch_->stop();
    EXPECT_EQ(watch_->out(), expected);
    EXPECT_EQ(watch_->err(), "");
  }
};
