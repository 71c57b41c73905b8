/* The reader scripts/bench puts behind each client it measures, so that the
 * figures are the client's and not the reader's: one epoll loop that takes
 * whatever is waiting in reads of 64 KiB and stamps each line with the
 * CLOCK_MONOTONIC time of the read that completed it.
 *
 *   line_reader [--file PATH] [--expect N] RECORDS PROGRAM [ARGS...]
 *
 * Starts PROGRAM with its standard output on a pipe (or, with --file, on
 * the file PATH, read back as it grows, woken by inotify) and its standard
 * error on ours. Prints "pid P" on standard output once PROGRAM runs, and
 * "done T" when N lines are in (T the time of the read of the Nth). On
 * SIGTERM or SIGINT it sends SIGTERM to PROGRAM's pid (SIGKILL 5 s later),
 * reads on to the end of its output, and writes RECORDS: one line
 * "T_NS TEXT" per line read, then "# reads R status S cpu_us C maxrss_kb M"
 * of PROGRAM's whole life. Exit status 0, 2 on a bad command line, 1 when
 * something failed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { CHUNK = 64 * 1024, KILL_AFTER_S = 5 };

struct line {
  int64_t at_ns;
  size_t start, length;
};

/* Every byte read and every line found, kept until the end so that nothing
 * but reading happens while the client runs. */
static char* text;
static size_t text_used, text_size, line_start;
static struct line* lines;
static size_t line_count, line_size;
static long reads;

static int64_t now_ns(void) {
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  return (int64_t)at.tv_sec * 1000000000 + at.tv_nsec;
}

static int grow(void** block, size_t* size, size_t need, size_t unit) {
  if (need <= *size) {
    return 1;
  }
  size_t next = *size ? *size : 1024;
  while (next < need) {
    next *= 2;
  }
  void* bigger = realloc(*block, next * unit);
  if (!bigger) {
    return 0;
  }
  *block = bigger;
  *size = next;
  return 1;
}

/* One read of up to CHUNK bytes into the text: >0 bytes, 0 at the end, -1
 * nothing waiting or an error. Lines completed by it get its time. */
static ssize_t take(int fd, off_t* offset) {
  if (!grow((void**)&text, &text_size, text_used + CHUNK, 1)) {
    return -1;
  }
  const ssize_t got =
      offset ? pread(fd, text + text_used, CHUNK, *offset) : read(fd, text + text_used, CHUNK);
  const int64_t at = now_ns();
  if (got <= 0) {
    return got < 0 && errno != EAGAIN && errno != EINTR ? -2 : got;
  }
  ++reads;
  if (offset) {
    *offset += got;
  }
  const size_t end = text_used + (size_t)got;
  for (size_t i = text_used; i < end; ++i) {
    if (text[i] != '\n') {
      continue;
    }
    if (!grow((void**)&lines, &line_size, line_count + 1, sizeof *lines)) {
      return -2;
    }
    lines[line_count++] = (struct line){at, line_start, i - line_start};
    line_start = i + 1;
  }
  text_used = end;
  return got;
}

static int watch(int poller, int fd) {
  struct epoll_event event = {.events = EPOLLIN, .data.fd = fd};
  return epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
}

static int write_records(const char* path, int status, const struct rusage* usage) {
  FILE* out = fopen(path, "w");
  if (!out) {
    return 0;
  }
  for (size_t i = 0; i < line_count; ++i) {
    fprintf(out, "%lld %.*s\n", (long long)lines[i].at_ns, (int)lines[i].length,
            text + lines[i].start);
  }
  const long cpu_us = (usage->ru_utime.tv_sec + usage->ru_stime.tv_sec) * 1000000L +
                      usage->ru_utime.tv_usec + usage->ru_stime.tv_usec;
  fprintf(out, "# reads %ld status %d cpu_us %ld maxrss_kb %ld\n", reads, status, cpu_us,
          usage->ru_maxrss);
  return fclose(out) == 0;
}

int main(int argc, char** argv) {
  const char* file = NULL;
  long expect = -1;
  int first = 1;
  for (; first + 1 < argc && argv[first][0] == '-'; first += 2) {
    if (strcmp(argv[first], "--file") == 0) {
      file = argv[first + 1];
    } else if (strcmp(argv[first], "--expect") == 0) {
      expect = strtol(argv[first + 1], NULL, 10);
    } else {
      break;
    }
  }
  if (argc - first < 2) {
    fputs("usage: line_reader [--file PATH] [--expect N] RECORDS PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const char* records = argv[first];
  char** command = argv + first + 1;

  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGCHLD);
  sigprocmask(SIG_BLOCK, &stopping, NULL);
  /* Should the bench itself be killed, the client still goes. */
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int signals = signalfd(-1, &stopping, SFD_CLOEXEC | SFD_NONBLOCK);

  int source = -1, output = -1, notes = -1;
  if (file) {
    output = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    source = open(file, O_RDONLY | O_CLOEXEC);
    notes = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (output < 0 || source < 0 || notes < 0 || inotify_add_watch(notes, file, IN_MODIFY) < 0) {
      perror("line_reader: the output file");
      return 1;
    }
  } else {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      perror("line_reader: pipe");
      return 1;
    }
    source = ends[0];
    output = ends[1];
    fcntl(source, F_SETFL, O_NONBLOCK);
  }
  const pid_t child = fork();
  if (child < 0) {
    perror("line_reader: fork");
    return 1;
  }
  if (child == 0) {
    sigprocmask(SIG_UNBLOCK, &stopping, NULL);
    const int nothing = open("/dev/null", O_RDONLY);
    if (nothing < 0 || dup2(nothing, 0) < 0 || dup2(output, 1) < 0) {
      _exit(127);
    }
    execv(command[0], command);
    perror("line_reader: exec");
    _exit(127);
  }
  close(output);
  printf("pid %d\n", (int)child);
  fflush(stdout);

  const int poller = epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0 || signals < 0 || watch(poller, signals) != 0 ||
      watch(poller, file ? notes : source) != 0) {
    perror("line_reader: epoll");
    kill(child, SIGKILL);
    return 1;
  }
  off_t offset = 0;
  int open_end = 1, running = 1, status = -1, done = 0;
  int64_t kill_at = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof usage);
  while (open_end || running) {
    int wait_ms = -1;
    if (kill_at) {
      const int64_t left = (kill_at - now_ns()) / 1000000;
      wait_ms = left > 0 ? (int)left : 0;
    }
    struct epoll_event events[4];
    const int ready = epoll_wait(poller, events, 4, wait_ms);
    if (ready < 0 && errno != EINTR) {
      perror("line_reader: epoll_wait");
      break;
    }
    if (kill_at && running && now_ns() >= kill_at) {
      kill(child, SIGKILL);
      kill_at = 0;
    }
    for (int e = 0; e < ready; ++e) {
      const int fd = events[e].data.fd;
      if (fd == signals) {
        struct signalfd_siginfo info;
        while (read(signals, &info, sizeof info) == (ssize_t)sizeof info) {
          if (info.ssi_signo != SIGCHLD && running && !kill_at) {
            kill(child, SIGTERM);
            kill_at = now_ns() + (int64_t)KILL_AFTER_S * 1000000000;
          }
        }
        if (running && wait4(child, &status, WNOHANG, &usage) == child) {
          running = 0;
          kill_at = 0;
        }
      } else if (fd == notes) {
        char drained[4096];
        while (read(notes, drained, sizeof drained) > 0) {
        }
      }
      if (fd == notes || fd == source) {
        ssize_t got;
        while ((got = take(source, file ? &offset : NULL)) > 0) {
        }
        if (got == 0 && !file) {
          open_end = 0;
          epoll_ctl(poller, EPOLL_CTL_DEL, source, NULL);
        } else if (got == -2) {
          perror("line_reader: read");
          open_end = 0;
        }
      }
    }
    if (open_end && !running) {
      /* The client's exit is the end of its output: a file has no end of
       * stream, and a pipe's may be held open by a process it left. */
      while (take(source, file ? &offset : NULL) > 0) {
      }
      open_end = 0;
    }
    if (!done && expect > 0 && (long)line_count >= expect) {
      done = 1;
      printf("done %lld\n", (long long)lines[expect - 1].at_ns);
      fflush(stdout);
    }
  }
  if (running) {
    kill(child, SIGKILL);
    wait4(child, &status, 0, &usage);
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!write_records(records, code, &usage)) {
    perror("line_reader: the records");
    return 1;
  }
  return 0;
}
