/*
 * Starts a child with posix_spawn, collects its two output streams on a thread and records how it
 * ended. The constructor sets pid_ and then starts the thread in read_output, which appends output
 * under mutex_, drains both pipes and reaps the child last. The wait functions sleep on changed_
 * until their condition holds or reaped_ is set, so a set reaped_ also means that the output is
 * complete. stop() signals the child and joins the thread, after which result() no longer changes.
 */
#include "run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

extern char** environ;

namespace {

// Bounds one poll, so the reader looks again for the child's end or an expired output hold even
// when no data comes.
constexpr int READ_SLICE_MS = 50;

bool child_has_ended(pid_t pid) {
  // With WNOHANG, waitid also returns 0 when the child still runs and leaves si_pid at zero, hence
  // the cleared struct and the comparison with pid.
  siginfo_t info{};
  // WNOWAIT: look without reaping, so the pid stays ours until we reap it.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

} // namespace

bool programs_emulated() {
  const char* emulated = std::getenv("SENSORTOOLS_EMULATED_PROGRAMS");
  return emulated != nullptr && *emulated != '\0';
}

// The words to start `path` with. Normally the path itself. When
// SENSORTOOLS_EMULATED_PROGRAMS names another build's test-programs folder
// (an ARM build's), a program under this build's own folder is started
// from that folder instead, through the emulator written beside it in
// emulator.txt (one word a line). Empty when that file cannot be read.
std::vector<std::string> launch_words(const std::string& path) {
  const char* emulated = std::getenv("SENSORTOOLS_EMULATED_PROGRAMS");
  const std::string own = std::string(TEST_PROGRAMS_ROOT) + "/";
  // rfind from position 0 can match only at the start, so this is a prefix test. The slash at the
  // end of own keeps a sibling folder with a longer name from matching.
  if (emulated == nullptr || *emulated == '\0' || path.rfind(own, 0) != 0) {
    return {path};
  }
  const std::string folder(emulated);
  std::vector<std::string> words;
  std::ifstream emulator(folder + "/emulator.txt");
  for (std::string word; std::getline(emulator, word);) {
    if (!word.empty()) {
      words.push_back(word);
    }
  }
  if (words.empty()) {
    std::fprintf(stderr, "run_program: no emulator in %s/emulator.txt\n", folder.c_str());
    return {};
  }
  // With own "/b/programs/" and path "/b/programs/g/sensorwatch", the last word is the folder
  // followed by "/g/sensorwatch".
  words.push_back(folder + "/" + path.substr(own.size()));
  return words;
}

namespace {

// The program whose standard error lines are kept, by the file's name.
std::string kept_program_name(const std::string& path) {
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  const std::string name = path.substr(path.find_last_of('/') + 1);
  return name == "sensorwatch" || name == "sensorpoke" ? name : "";
}

// Guards the file that all handles of this process append to; a handle's own mutex_ covers only
// its own state. It is taken while mutex_ is held, so never take them the other way round.
std::mutex seen_mutex;

} // namespace

StartedProgram::StartedProgram(const std::string& path, const std::vector<std::string>& args,
                               const ChildStreams& streams) {
  std::array<int, 2> out_pipe{-1, -1};
  std::array<int, 2> err_pipe{-1, -1};
  // Close-on-exec keeps these descriptors out of this and other children. A stray copy of a
  // writing end would hold back the end of file that the reader waits for.
  if (pipe2(out_pipe.data(), O_CLOEXEC) != 0) {
    // Every early return leaves pid_ at -1 and starts no thread, which is what started() and
    // stop() rely on.
    return;
  }
  if (pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return;
  }
  program_name_ = kept_program_name(path);
  std::vector<std::string> words = launch_words(path);
  if (words.empty()) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    return;
  }
  words.insert(words.end(), args.begin(), args.end());
  // The pointers lead into the strings of words, so words must stay unchanged until posix_spawn
  // has returned.
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  if (streams.out_pipe_size > 0) {
    fcntl(out_pipe[0], F_SETPIPE_SZ, streams.out_pipe_size);
  }
  // The flag belongs to the writing end's open file, which the child shares.
  if (streams.out_nonblocking) {
    fcntl(out_pipe[1], F_SETFL, fcntl(out_pipe[1], F_GETFL) | O_NONBLOCK);
  }

  // A pipe whose reading end is closed before the child starts.
  std::array<int, 2> gone_pipe{-1, -1};
  if (streams.out_reader_gone && pipe2(gone_pipe.data(), O_CLOEXEC) == 0) {
    close(gone_pipe[0]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // For each stream closing wins over a file, and for output a file wins over the pipe without a
  // reader. A captured pipe that the child does not use simply reaches its end at once.
  if (streams.close_in) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else if (!streams.in_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, streams.in_file.c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (streams.close_out) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else if (!streams.out_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, streams.out_file.c_str(), O_WRONLY, 0);
  } else if (gone_pipe[1] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, gone_pipe[1], 1);
  } else {
    // dup2 clears close-on-exec on the new descriptor, so descriptor 1 survives the exec while the
    // original does not.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  if (streams.close_err) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else if (!streams.err_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, streams.err_file.c_str(), O_WRONLY | O_APPEND, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  }
  start_time_ = std::chrono::steady_clock::now();
  pid_t child = -1;
  // posix_spawn does not search PATH, and it returns the error number instead of setting errno.
  const int failed = posix_spawn(&child, words[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (gone_pipe[1] >= 0) {
    close(gone_pipe[1]);
  }
  // The parent must drop its writing ends, or the reader would never see the end of either pipe.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (failed != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return;
  }
  // Set before the thread starts and not changed afterwards, so the thread and started() can read
  // it without the lock. From here on the thread owns both reading ends.
  pid_ = child;
  reader_ = std::thread(
      [this, out_fd = out_pipe[0], err_fd = err_pipe[0]] { read_output(out_fd, err_fd); });
}

StartedProgram::~StartedProgram() {
  stop();
}

void StartedProgram::read_output(int out_fd, int err_fd) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<char, 4096> chunk{};
  bool child_gone = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    bool out_held = false;
    {
      std::lock_guard lock(mutex_);
      out_held = std::chrono::steady_clock::now() < out_held_until_;
    }
    // A negative number keeps poll off the output until the hold ends.
    const bool masked = out_held && fds[0].fd >= 0;
    if (masked) {
      // Descriptor 5 becomes -6, and the same formula turns -6 back into 5. Plain negation would
      // not hide descriptor 0.
      fds[0].fd = -fds[0].fd - 1;
    }
    // Once the child has ended, whatever it wrote is already in the pipes:
    // drain them without waiting (a grandchild may hold them open).
    const int ready = poll(fds.data(), fds.size(), child_gone && !out_held ? 0 : READ_SLICE_MS);
    if (masked) {
      fds[0].fd = -fds[0].fd - 1;
      fds[0].revents = 0;
    }
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // A quiet poll leads to a check of the child, and its end is followed by one more poll without
    // waiting. That pass picks up what was written between the quiet poll and the check; only when
    // it too finds nothing does the loop end.
    if (ready <= 0) {
      if (child_gone && !out_held) {
        break;
      }
      child_gone = child_has_ended(pid_);
      continue;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A hang-up is reported in revents although only POLLIN was asked for, so any event leads to
      // a read, which returns 0 once all writers are gone.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t got = read(fds[i].fd, chunk.data(), chunk.size());
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      // Taken once per read, so lines that arrive together carry the same time.
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex_);
      const std::string_view text(chunk.data(), static_cast<std::size_t>(got));
      if (i == 1) {
        err_.append(text);
      } else {
        out_.append(text);
        // Reading "ab\ncd" and then "e\n" gives the lines "ab" and "cde", the second with the time
        // of the second read. Text without a final newline appears in out_ but not in lines_.
        partial_line_.append(text);
        for (auto end = partial_line_.find('\n'); end != std::string::npos;
             end = partial_line_.find('\n')) {
          lines_.push_back(OutputLine{partial_line_.substr(0, end), now});
          partial_line_.erase(0, end + 1);
        }
      }
      changed_.notify_all();
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) {
      close(fd.fd);
    }
  }
  {
    std::lock_guard lock(mutex_);
    output_done_ = true;
    changed_.notify_all();
  }
  siginfo_t info{};
  // Waits without the lock, because a child may close both streams and run on, and signal_child
  // needs the lock to end it.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // Reaped under the lock: while reaped_ is false the pid is still ours and
  // safe to signal.
  std::lock_guard lock(mutex_);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  wait_status_ = status;
  reaped_ = true;
  // Written before the lock is released, so whoever sees reaped_ set finds the facts already
  // handed to the file.
  keep_what_was_seen();
  changed_.notify_all();
}

// One line a fact: "<program>\tstatus\t<N>" for an exit, "<program>\terr\t<line>"
// for each line on standard error. Called under the handle's lock.
void StartedProgram::keep_what_was_seen() {
  if (program_name_.empty()) {
    return;
  }
  std::string facts;
  std::size_t start = 0;
  for (std::size_t end = err_.find('\n'); end != std::string::npos; end = err_.find('\n', start)) {
    facts += program_name_ + "\terr\t" + err_.substr(start, end - start) + "\n";
    start = end + 1;
  }
  // A last line without a newline counts too: "a\nb" gives two facts, a and b.
  if (start < err_.size()) {
    facts += program_name_ + "\terr\t" + err_.substr(start) + "\n";
  }
  if (WIFEXITED(wait_status_)) {
    facts += program_name_ + "\tstatus\t" + std::to_string(WEXITSTATUS(wait_status_)) + "\n";
  }
  const std::filesystem::path folder = std::filesystem::path(TEST_PROGRAMS_ROOT) / "seen";
  std::lock_guard lock(seen_mutex);
  std::error_code ignored;
  // The overload with an error code does not throw for a file system error; an exception leaving
  // the reader thread would end the whole test process.
  std::filesystem::create_directories(folder, ignored);
  std::ofstream(folder / (std::to_string(getpid()) + ".txt"), std::ios::app) << facts;
}

// Conditions run with mutex_ held and must not lock it themselves. The condition is tested once
// more at the end, so text that came just before the child ended still counts as found.
bool StartedProgram::wait_until(std::chrono::milliseconds wait, const auto& condition) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return condition() || reaped_; });
  return condition();
}

std::string StartedProgram::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string StartedProgram::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::vector<OutputLine> StartedProgram::out_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool StartedProgram::wait_out_contains(std::string_view text, std::chrono::milliseconds wait) {
  return wait_until(wait, [&] { return out_.find(text) != std::string::npos; });
}

bool StartedProgram::wait_err_contains(std::string_view text, std::chrono::milliseconds wait) {
  return wait_until(wait, [&] { return err_.find(text) != std::string::npos; });
}

bool StartedProgram::wait_out_lines(std::size_t count, std::chrono::milliseconds wait) {
  return wait_until(wait, [&] { return lines_.size() >= count; });
}

bool StartedProgram::wait_exit(std::chrono::milliseconds wait) {
  // Without a reader thread nothing would set reaped_, and the call would sleep for the whole
  // wait.
  if (!started()) {
    return false;
  }
  return wait_until(wait, [&] { return reaped_; });
}

bool StartedProgram::has_exited() const {
  std::lock_guard lock(mutex_);
  return reaped_;
}

void StartedProgram::signal_child(int signal_number) {
  std::lock_guard lock(mutex_);
  // After the reaping the system may give the pid to another process, so the check and the kill
  // share one hold of the lock.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, signal_number);
  }
}

void StartedProgram::stop(std::chrono::milliseconds grace) {
  if (!started()) {
    return;
  }
  signal_child(SIGTERM);
  if (!wait_exit(grace)) {
    signal_child(SIGKILL);
  }
  // The join also waits for the remaining output, which a hold still in force can delay. A second
  // call finds nothing to join.
  if (reader_.joinable()) {
    reader_.join();
  }
}

void StartedProgram::suspend_for(std::chrono::milliseconds pause) {
  signal_child(SIGSTOP);
  std::this_thread::sleep_for(pause);
  signal_child(SIGCONT);
}

void StartedProgram::hold_output(std::chrono::milliseconds hold) {
  std::lock_guard lock(mutex_);
  // Takes effect when the reader next starts its loop; a poll already under way may still deliver
  // one chunk.
  out_held_until_ = std::chrono::steady_clock::now() + hold;
}

void StartedProgram::kill_now() {
  signal_child(SIGKILL);
  // The SIGTERM that stop() may still send changes nothing here; the call is for its wait and
  // join.
  stop();
}

ProgramResult StartedProgram::result() const {
  std::lock_guard lock(mutex_);
  ProgramResult result;
  result.started = started();
  result.out = out_;
  result.err = err_;
  // While the child runs, exit_code stays -1 and signal stays 0.
  if (reaped_) {
    if (WIFEXITED(wait_status_)) {
      result.exit_code = WEXITSTATUS(wait_status_);
    } else if (WIFSIGNALED(wait_status_)) {
      result.signal = WTERMSIG(wait_status_);
    }
  }
  return result;
}

ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout, const ChildStreams& streams) {
  StartedProgram program(path, args, streams);
  if (!program.started()) {
    return ProgramResult{};
  }
  const bool ended = program.wait_exit(timeout);
  if (!ended) {
    program.kill_now();
  } else {
    program.stop();
  }
  ProgramResult result = program.result();
  // Taken from the wait, because the signal alone cannot tell a timeout from a SIGKILL sent by
  // someone else.
  result.timed_out = !ended;
  return result;
}
