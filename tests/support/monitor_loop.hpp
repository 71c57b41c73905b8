// What the monitor's program tests share beyond program_fixture.hpp, in
// both builds of it: the two ways standard output fails a report line,
// with the line the monitor ends on; a burst of counted reports; the round
// trip of a case's bytes through the running loop, and a reader of its
// output that stalls.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// Bytes that have reached the connected socket of process `pid` and wait
// unread there (rx_queue in /proc/net/tcp, its one connection's row; a
// listener the child inherited is passed over), -1 when there is none.
inline long unread_socket_bytes(pid_t pid) {
  std::vector<std::string> inodes;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (target.starts_with("socket:[")) {
      inodes.push_back(target.substr(8, target.size() - 9));
    }
  }
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string row;
  while (std::getline(table, row)) {
    std::istringstream fields(row);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    for (const std::string& wanted : inodes) {
      if (inode == wanted && state != "0A" && queues.find(':') != std::string::npos) {
        return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
      }
    }
  }
  return -1;
}

// Whether process `pid` has ended (a zombie not yet reaped, or gone),
// told without reaping it: for a child whose output the test holds, which
// StartedProgram reaps only once it reads again.
inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  if (!(stat >> pid_field >> name >> state)) {
    return true;
  }
  return state == "Z" || state == "X";
}

// A line of mosquitto_pub -l's input: an IO report whose six address bytes
// are the decimal digits of `number` (never a newline byte).
inline std::string numbered_payload(int number) {
  char text[16];
  std::snprintf(text, sizeof text,
                "%06d"
                "\x01\x02\x03",
                number);
  return text;
}

// The number that numbered_payload put in a report line, -1 for another
// line.
inline int line_number(const std::string& line) {
  unsigned digits[6];
  if (std::sscanf(line.c_str(), "Rx Mac: %x %x %x %x %x %x Status: 1 , IO Number: 2 , IO State: 3",
                  &digits[0], &digits[1], &digits[2], &digits[3], &digits[4], &digits[5]) != 6) {
    return -1;
  }
  int number = 0;
  for (const unsigned digit : digits) {
    number = number * 10 + static_cast<int>(digit) - '0';
  }
  return number;
}

} // namespace monitor_loop

// The monitor against a private mosquitto that is stopped while a burst
// is on its way to the monitor.
class StoppedBrokerTest : public GroupMosquittoTest {
protected:
  // The monitor at `watch_path` subscribed; its output's reader stopped
  // (so that the reports pile up in its socket in either build) while
  // `count` numbered reports are published at once; the monitor held
  // (SIGSTOP, by its pid) while the bytes in its socket are counted,
  // mosquitto stopped, the monitor and its reader let go. Every report in its socket prints, in
  // order, with none twice, before it ends with status 1 and one line.
  void expect_stop_loses_nothing_in_the_socket(const std::string& watch_path, int count) {
    auto watch = start_subscribed_monitor(watch_path, at_broker());
    ASSERT_FALSE(HasFailure());
    const std::string input =
        (std::filesystem::temp_directory_path() / ("numbered-" + std::to_string(getpid())))
            .string();
    {
      std::ofstream lines(input, std::ios::binary);
      for (int i = 0; i < count; ++i) {
        lines << monitor_loop::numbered_payload(i) << '\n';
      }
    }
    watch->hold_output(60s);
    ChildStreams from_file;
    from_file.in_file = input;
    const ProgramResult sent = run_program(
        MOSQUITTO_PUB_PATH, {"-p", std::to_string(GROUP_PORT), "-t", examples::IO.topic, "-l"},
        SOON, from_file);
    std::filesystem::remove(input);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_EQ(kill(watch->pid(), SIGSTOP), 0);
    // What mosquitto can write meanwhile goes into the socket, and the
    // lines written before the hold reach the test (a line of the pipe is
    // written whole or not at all).
    watch->hold_output(0ms);
    std::this_thread::sleep_for(500ms);
    const std::size_t printed = report_lines(watch->out()).size();
    const long unread = monitor_loop::unread_socket_bytes(watch->pid());
    broker().stop();
    ASSERT_EQ(kill(watch->pid(), SIGCONT), 0);
    ASSERT_GE(unread, 0) << "no socket of the monitor's in /proc/net/tcp";
    // Each report 32 bytes on the wire; at most one PINGRESP (2 bytes)
    // waits among them, and the monitor may hold a report's first bytes.
    const std::size_t in_socket = static_cast<std::size_t>(unread) / 32;
    ASSERT_TRUE(watch->wait_exit(90s)) << watch->err();
    const ProgramResult result = watch->result();
    expect_exit_status(result, 1);
    EXPECT_EQ(lines_of(result.err).size(), 1U) << result.err;
    const std::vector<std::string> lines = report_lines(result.out);
    std::printf("%zu printed before the stop, %ld bytes (%zu reports) in the socket, %zu printed "
                "in all of %d published\n",
                printed, unread, in_socket, lines.size(), count);
    EXPECT_GT(in_socket, 0U) << "the reports should wait in the socket";
    EXPECT_GE(lines.size(), printed + in_socket);
    int previous = -1;
    for (const std::string& line : lines) {
      const int number = monitor_loop::line_number(line);
      EXPECT_GT(number, previous) << line;
      previous = number;
    }
  }
};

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

  // The loop running: 20 counted reports, then the broker's end (a close,
  // or a reset) straight behind them, while the monitor sends PINGREQs
  // that meet it. Every report prints, in order, before the monitor ends
  // with status 1 and `err` (all of standard error).
  void expect_reports_before_the_end_print(bool reset, const std::string& before,
                                           const std::string& err) {
    constexpr std::size_t COUNT = 20;
    const monitor_loop::CountedBurst burst = monitor_loop::counted_burst(COUNT);
    // A PINGRESP before each report, as a broker sends the answers to the
    // PINGREQs it had read: each lets the monitor ping again, so that its
    // sends meet the end (the first draws the reset, the next fails).
    const std::size_t size = burst.bytes.size() / COUNT;
    Bytes stream;
    for (std::size_t i = 0; i < COUNT; ++i) {
      const auto from = burst.bytes.begin() + static_cast<std::ptrdiff_t>(i * size);
      stream.insert(stream.end(), {0xD0, 0x00});
      stream.insert(stream.end(), from, from + static_cast<std::ptrdiff_t>(size));
    }
    ASSERT_TRUE(broker_.send(stream));
    ASSERT_TRUE(reset ? broker_.reset_connection() : broker_.close_connection());
    ASSERT_TRUE(watch_->wait_exit(SOON)) << watch_->err();
    expect_exit_status(watch_->result(), 1);
    EXPECT_EQ(watch_->out(), before + burst.lines);
    EXPECT_EQ(watch_->err(), err);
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
