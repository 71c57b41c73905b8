// Runs one command and prints, after the command's own output, what the
// whole process cost: wall time, CPU time (user + system), peak resident
// memory, and its exit status:
//   measure_run PROGRAM [ARGS...]  ->  "wall_ms cpu_ms peak_kb status"
//
// Linux carries a process's peak resident size across exec, so a command
// started straight from a large parent (the Python bench script) would show
// the parent's peak. This launcher is linked statically and stays tiny, so
// the peak it reports is the command's own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

double now_ms() {
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  return static_cast<double>(at.tv_sec) * 1e3 + static_cast<double>(at.tv_nsec) / 1e6;
}

double to_ms(const timeval& time) {
  return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: measure_run PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const double start = now_ms();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("measure_run: fork");
    return 2;
  }
  if (child == 0) {
    execv(argv[1], argv + 1);
    std::perror("measure_run: exec");
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) {
    std::perror("measure_run: wait4");
    return 2;
  }
  const double wall = now_ms() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.3f %.3f %ld %d\n", wall, to_ms(usage.ru_utime) + to_ms(usage.ru_stime),
              usage.ru_maxrss, code);
  return 0;
}
