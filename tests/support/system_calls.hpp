// A program's system calls, as strace records them: how many reads and
// writes a run takes is the behaviour under test where the bytes alone do
// not show it (one recv for what is waiting, one write for lines that came
// together).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "run_program.hpp"

namespace system_calls {

inline const std::string STRACE = "/usr/bin/strace";

// Whether strace is there and may trace here (a container may forbid it).
inline bool can_trace() {
  if (!std::filesystem::exists(STRACE)) {
    return false;
  }
  const ProgramResult probe =
      run_program(STRACE, {"-qq", "-o", "/dev/null", "/bin/true"}, std::chrono::seconds(10));
  return probe.exited() && probe.exit_code == 0;
}

// The command line that runs `program` with `args` under strace, each call
// of the `calls` (strace's -e trace= list) a line of `trace_file`.
// A sanitized build's leak check cannot run under ptrace, and fails the
// program's run there: it is turned off for the traced program alone.
inline std::vector<std::string> traced(const std::string& trace_file, const std::string& calls,
                                       const std::string& program,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> command{"-qq", "-o", trace_file, "-e", "trace=" + calls};
  if (const char* asan = std::getenv("ASAN_OPTIONS"); asan != nullptr) {
    command.insert(command.end(), {"-E", std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0"});
  }
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// The calls of a trace, one line each ("recvfrom(3, ...) = 33").
struct Trace {
  std::vector<std::string> lines;

  // Calls whose line starts with `head`: a name and its "(", or more of
  // the arguments ("write(1, ").
  int count(std::string_view head) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(head);
    }));
  }

  // Calls whose line holds `text` anywhere (an option's name).
  int count_with(std::string_view text) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
};

inline Trace read_trace(const std::string& trace_file) {
  Trace trace;
  std::ifstream in(trace_file);
  for (std::string line; std::getline(in, line);) {
    trace.lines.push_back(line);
  }
  return trace;
}

// The pid of the program that strace (at `tracer`) started: its one child.
inline pid_t traced_child(pid_t tracer) {
  const std::string path =
      "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
  std::ifstream children(path);
  pid_t child = -1;
  children >> child;
  return child;
}

} // namespace system_calls

namespace system_calls {

// A trace file of the process's own, removed again when it goes.
class TraceFile {
public:
  explicit TraceFile(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("sensortools-" + name + "-" + std::to_string(getpid()) + ".trace")) {}
  ~TraceFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  std::string path() const { return path_.string(); }

private:
  std::filesystem::path path_;
};

// Stops the program that `tracer` traces by its own pid when it goes out
// of scope, so that a case that fails early leaves no program running
// (strace, stopped, would let its tracee run on).
class TracedChildStopper {
public:
  explicit TracedChildStopper(StartedProgram& tracer) : tracer_(tracer) {}
  ~TracedChildStopper() { stop(); }
  TracedChildStopper(const TracedChildStopper&) = delete;
  TracedChildStopper& operator=(const TracedChildStopper&) = delete;

  // SIGTERM to the traced program, then the tracer's own end awaited.
  void stop() {
    if (tracer_.has_exited()) {
      return;
    }
    const pid_t child = traced_child(tracer_.pid());
    if (child > 0) {
      kill(child, SIGTERM);
    }
    tracer_.wait_exit(std::chrono::seconds(10));
  }

private:
  StartedProgram& tracer_;
};

} // namespace system_calls
