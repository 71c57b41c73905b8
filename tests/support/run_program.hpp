// Runs a program as a child process with its standard output and standard
// error captured apart, for tests of the real programs.
//
// run_program: run to the end (or until the timeout, when the child is
// killed by its pid) and hand back status and output.
// StartedProgram: a long-running child (sensorwatch, mosquitto) to watch
// while it runs and to stop by its pid. Its destructor always stops and
// reaps the child; nothing is ever signalled by name.
//
// With SENSORTOOLS_EMULATED_PROGRAMS set to an ARM build's test-programs
// folder, the programs of this build's test-programs folder are started
// from that folder under its emulator instead (see run_program.cpp); every
// other path starts as given.
//
// Standard input of the child is /dev/null. Both pipes are read by a
// thread of the handle's own, so a chatty child never blocks.
//
// Every line that sensorwatch or sensorpoke writes on the standard error
// pipe, and the exit status of every run that exits, is kept in a file of
// the test process's own under the test-programs folder's "seen" folder,
// for the manual-page check (tests/manual), which wants each of them
// listed on the program's page.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ProgramResult {
  bool started = false;   // the program could be executed at all
  bool timed_out = false; // it was still running at the timeout and was killed
  int exit_code = -1;     // its exit status when it exited, else -1
  int signal = 0;         // the signal that ended it, else 0
  std::string out;        // everything it wrote on standard output
  std::string err;        // everything it wrote on standard error

  bool exited() const { return started && signal == 0 && exit_code >= 0; }
};

// One line of output (without its newline) and when it was read.
struct OutputLine {
  std::string text;
  std::chrono::steady_clock::time_point time;
};

// How a child's standard streams are set up. By default input is /dev/null
// and output and error are captured; a stream can instead be closed (as
// `>&-` does), or output sent to a file such as /dev/full.
struct ChildStreams {
  bool close_in = false;
  bool close_out = false;
  bool close_err = false;
  std::string out_file; // when set, standard output is this file, opened for writing
  std::string in_file;  // when set, standard input is this file instead of /dev/null
  std::string err_file; // when set, standard error is this file, opened for appending
  // Standard output a pipe whose reader has already gone: every write
  // fails (EPIPE, or SIGPIPE for a child that does not ignore it).
  bool out_reader_gone = false;
  // Standard output the test's pipe, non-blocking (O_NONBLOCK, as a child
  // may inherit it) and of this many bytes (0: the system's default).
  bool out_nonblocking = false;
  int out_pipe_size = 0;
};

class StartedProgram {
public:
  StartedProgram(const std::string& path, const std::vector<std::string>& args,
                 const ChildStreams& streams = {});
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point start_time() const { return start_time_; }

  // Output so far.
  std::string out() const;
  std::string err() const;
  // Complete lines of standard output so far, with the time each was read.
  std::vector<OutputLine> out_lines() const;

  // Each waits until its condition holds or the wait runs out, and says
  // whether it holds. They return early (false) when the child has ended
  // and its output is all read, so a dead program does not cost the wait.
  bool wait_out_contains(std::string_view text, std::chrono::milliseconds wait);
  bool wait_err_contains(std::string_view text, std::chrono::milliseconds wait);
  bool wait_out_lines(std::size_t count, std::chrono::milliseconds wait);
  // True when the child ended by itself within the wait.
  bool wait_exit(std::chrono::milliseconds wait);
  bool has_exited() const;

  // Ends the child if it still runs: SIGTERM to its pid, then SIGKILL after
  // `grace`. Waits for it and for all of its output. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // SIGKILL to its pid at once, then as stop().
  void kill_now();

  // Stops the child (SIGSTOP to its pid) for `pause`, then lets it go on
  // (SIGCONT), as Ctrl-Z and fg or a debugger would. Returns after SIGCONT.
  void suspend_for(std::chrono::milliseconds pause);
  // Standard output is not read for `hold` from now: a reader that lags,
  // whose pipe fills.
  void hold_output(std::chrono::milliseconds hold);

  // Status and output; complete once the child has ended (after stop() or
  // a true wait_exit()).
  ProgramResult result() const;

private:
  void read_output(int out_fd, int err_fd);
  void keep_what_was_seen();
  void signal_child(int signal_number);
  bool wait_until(std::chrono::milliseconds wait, const auto& condition);

  pid_t pid_ = -1;
  std::string program_name_; // sensorwatch or sensorpoke, whose lines are kept; else empty
  std::chrono::steady_clock::time_point start_time_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::vector<OutputLine> lines_;
  std::string partial_line_;
  bool output_done_ = false;
  std::chrono::steady_clock::time_point out_held_until_{};
  bool reaped_ = false;
  int wait_status_ = 0;
  std::thread reader_;
};

// Whether this run starts the programs under an emulator
// (SENSORTOOLS_EMULATED_PROGRAMS). The cases that spend tens of seconds
// natively skip themselves then, each naming the shorter case that shows
// the same behaviour under emulation.
bool programs_emulated();

// Runs the program to its end; past `timeout` it is killed (SIGKILL to its
// pid) and the result says timed_out.
// The words StartedProgram starts `path` with: the path itself, or an
// emulator and another build's program (SENSORTOOLS_EMULATED_PROGRAMS);
// empty when that build's emulator cannot be read. For wrappers that run a
// program in another way (a network namespace, say).
std::vector<std::string> launch_words(const std::string& path);

ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout, const ChildStreams& streams = {});
