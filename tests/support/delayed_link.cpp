#include "delayed_link.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

constexpr char IP_PATH[] = "/usr/sbin/ip";
constexpr char TC_PATH[] = "/usr/sbin/tc";
constexpr auto STEP_WAIT = std::chrono::seconds(10);

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// is closed, escaped and reopened: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) {
  std::string text = "'";
  for (const char c : word) {
    text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return text + "'";
}

} // namespace

std::string DelayedLink::missing_reason() {
  if (geteuid() != 0) {
    return "the delayed link needs root (network namespaces)";
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    return "the delayed link needs /dev/net/tun";
  }
  if (access(IP_PATH, X_OK) != 0) {
    return "the delayed link needs iproute2's ip";
  }
  return {};
}

// The pid keeps test processes running at once apart: name "d" in process 42 gives d-c42 and
// d-b42. Links alive together in one process need different names.
DelayedLink::DelayedLink(const std::string& name, std::chrono::microseconds one_way)
    : client_(name + "-c" + std::to_string(getpid())),
      broker_(name + "-b" + std::to_string(getpid())),
      home_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
  if (!ip({"netns", "add", client_}) || !ip({"netns", "add", broker_})) {
    failure_ = "ip netns add failed";
    return;
  }
  relay_ = std::make_unique<StartedProgram>(
      DELAY_LINK_PATH, std::vector<std::string>{client_, broker_, std::to_string(one_way.count())});
  // The relay prints this line only after both dl0 devices exist, and the commands below name dl0.
  if (!relay_->wait_out_contains("ready\n", STEP_WAIT)) {
    failure_ = "delay_link did not start: " + relay_->err();
    return;
  }
  // Without route_localnet the kernel drops packets with 127.x.x.x addresses that arrive on a
  // device other than loopback.
  const std::vector<std::string> local_net{"sysctl", "-q", "-w",
                                           "net.ipv4.conf.all.route_localnet=1"};
  const std::vector<std::string> local_dev{"sysctl", "-q", "-w",
                                           "net.ipv4.conf.dl0.route_localnet=1"};
  // The client side has no loopback device up, so 127.0.0.1 is not its
  // own; the broker side has 127.0.0.1 alone on its loopback device, so
  // that 127.0.0.2 is not its own either.
  const bool up =
      in(client_, local_net) && in(client_, local_dev) &&
      in(client_, {IP_PATH, "addr", "add", "127.0.0.2/32", "dev", "dl0"}) &&
      in(client_, {IP_PATH, "link", "set", "dl0", "up"}) &&
      in(client_, {IP_PATH, "route", "add", "127.0.0.1/32", "dev", "dl0", "src", "127.0.0.2"}) &&
      in(broker_, local_net) && in(broker_, local_dev) &&
      in(broker_, {IP_PATH, "link", "set", "lo", "up"}) &&
      in(broker_, {IP_PATH, "addr", "del", "127.0.0.1/8", "dev", "lo"}) &&
      in(broker_, {IP_PATH, "addr", "add", "127.0.0.1/32", "dev", "lo"}) &&
      in(broker_, {IP_PATH, "link", "set", "dl0", "up"}) &&
      in(broker_, {IP_PATH, "route", "add", "127.0.0.2/32", "dev", "dl0", "src", "127.0.0.1"});
  // The chain stops at the first command that fails, so later ones are not tried.
  if (!up) {
    failure_ = "the namespaces' addresses and routes could not be set";
  }
}

DelayedLink::~DelayedLink() {
  // Leaves the side the thread may still be in before the namespaces are deleted.
  go_home();
  if (relay_) {
    relay_->stop();
  }
  ip({"netns", "del", client_});
  ip({"netns", "del", broker_});
  if (home_ >= 0) {
    close(home_);
  }
}

bool DelayedLink::ip(const std::vector<std::string>& args) {
  const ProgramResult result = run_program(IP_PATH, args, STEP_WAIT);
  return result.exited() && result.exit_code == 0;
}

// The command may itself be ip, which then acts on the devices of that namespace.
bool DelayedLink::in(const std::string& ns, const std::vector<std::string>& command) {
  std::vector<std::string> args{"netns", "exec", ns};
  args.insert(args.end(), command.begin(), command.end());
  return ip(args);
}

bool DelayedLink::enter(const std::string& ns) {
  const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) {
    // Membership of the namespace does not depend on the descriptor, so it can be closed at once.
    close(fd);
  }
  return entered;
}

bool DelayedLink::limit_uplink(int kbit) {
  // A token bucket on the client side's device shapes what leaves it; a
  // 2 MB queue holds every packet of the tests' rounds.
  return in(client_, {TC_PATH, "qdisc", "add", "dev", "dl0", "root", "tbf", "rate",
                      std::to_string(kbit) + "kbit", "burst", "1600", "limit", "2000000"});
}

bool DelayedLink::drop_all(bool on) {
  return relay_ && relay_->started() && kill(relay_->pid(), on ? SIGUSR1 : SIGUSR2) == 0;
}

bool DelayedLink::enter_broker_side() {
  return enter(broker_);
}

bool DelayedLink::enter_client_side() {
  return enter(client_);
}

void DelayedLink::go_home() {
  if (home_ >= 0) {
    setns(home_, CLONE_NEWNET);
  }
}

// The calling thread stays where it is; only the started command changes sides.
std::vector<std::string>
DelayedLink::on_client_side(const std::vector<std::string>& command) const {
  std::vector<std::string> words{IP_PATH, "netns", "exec", client_};
  words.insert(words.end(), command.begin(), command.end());
  return words;
}

std::string DelayedLink::client_side_script(const std::string& file,
                                            const std::vector<std::string>& command) const {
  std::ofstream script(file);
  // With exec the shell is replaced rather than kept as a parent, so a signal to the script's pid
  // is not caught by a shell in between.
  script << "#!/bin/sh\nexec";
  for (const std::string& word : on_client_side(command)) {
    script << ' ' << quoted(word);
  }
  script << " \"$@\"\n";
  // Closing first writes out the buffered text and avoids "text file busy" when the script is run.
  script.close();
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  return file;
}
