// delay_link NS_A NS_B ONE_WAY_US: joins two network namespaces by a TUN
// device in each (named dl0) and holds every packet ONE_WAY_US
// microseconds on its way from one to the other, in order, as a link to
// another host would. TCP's states and timing on both sides are then those
// of a real delayed path. SIGUSR1 makes an outage: every packet either
// way is dropped from then on, until SIGUSR2 lets them pass again. It
// prints "ready" once both devices exist, and runs until it is stopped
// (SIGTERM).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t dropping = 0;

void start_outage(int) {
  dropping = 1;
}

void end_outage(int) {
  dropping = 0;
}

int open_tun_in(const std::string& ns) {
  const int ns_fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0 || setns(ns_fd, CLONE_NEWNET) != 0) {
    return -1;
  }
  close(ns_fd);
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, "dl0", IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, TUNSETIFF, &request) != 0) {
    return -1;
  }
  return fd;
}

struct Held {
  Clock::time_point due;
  int to;
  std::vector<unsigned char> packet;
};

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: delay_link NS_A NS_B ONE_WAY_US\n");
    return 2;
  }
  const auto delay = std::chrono::microseconds(std::atol(argv[3]));
  const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int a = open_tun_in(argv[1]);
  const bool home_again = setns(home, CLONE_NEWNET) == 0;
  const int b = open_tun_in(argv[2]);
  if (a < 0 || b < 0 || !home_again || setns(home, CLONE_NEWNET) != 0) {
    std::perror("delay_link");
    return 1;
  }
  signal(SIGUSR1, start_outage);
  signal(SIGUSR2, end_outage);
  std::printf("ready\n");
  std::fflush(stdout);
  // The delay is the same both ways, so the packets fall due in the order
  // they came.
  std::deque<Held> held;
  std::array<unsigned char, 65536> buffer{};
  for (;;) {
    timespec wait{1, 0};
    if (!held.empty()) {
      const auto left = held.front().due - Clock::now();
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait = ns > 0 ? timespec{ns / 1000000000, ns % 1000000000} : timespec{0, 0};
    }
    std::array<pollfd, 2> ready{{{a, POLLIN, 0}, {b, POLLIN, 0}}};
    if (ppoll(ready.data(), ready.size(), &wait, nullptr) < 0) {
      continue;
    }
    for (int side = 0; side < 2; ++side) {
      if ((ready[static_cast<std::size_t>(side)].revents & POLLIN) == 0) {
        continue;
      }
      const int from = side == 0 ? a : b;
      const ssize_t got = read(from, buffer.data(), buffer.size());
      if (got > 0 && dropping == 0) {
        held.push_back({Clock::now() + delay, side == 0 ? b : a,
                        std::vector<unsigned char>(buffer.begin(), buffer.begin() + got)});
      }
    }
    while (!held.empty() && held.front().due <= Clock::now()) {
      const Held& next = held.front();
      if (write(next.to, next.packet.data(), next.packet.size()) < 0) {
        std::perror("delay_link: write");
      }
      held.pop_front();
    }
  }
}
