// Two network namespaces of the test's own joined by delay_link, which
// holds every packet a fixed time each way: a broker on "another host"
// with loopback addresses only. The client side reaches 127.0.0.1 (the
// address the test builds of the programs connect to) across the delay;
// the broker side has 127.0.0.1 on its own loopback device, where the
// broker and its local clients meet without delay. Needs root, the
// /dev/net/tun device and iproute2; the namespaces and the relay are
// removed again, the relay stopped by its pid.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "run_program.hpp"

class DelayedLink {
public:
  DelayedLink(const std::string& name, std::chrono::microseconds one_way);
  ~DelayedLink();
  DelayedLink(const DelayedLink&) = delete;
  DelayedLink& operator=(const DelayedLink&) = delete;

  // Why this machine cannot make one, or empty.
  static std::string missing_reason();
  // Empty once both sides are up and the relay runs; else what failed.
  const std::string& failure() const { return failure_; }

  // Starts an outage (every packet either way lost from now on) or ends
  // it; false when the relay could not be told.
  bool drop_all(bool on);

  // Moves the calling thread (and whatever it starts from now on) into
  // one side, or back to where it came from.
  bool enter_broker_side();
  bool enter_client_side();
  void go_home();

  // Holds the client side's uplink (its packets to the broker side) to
  // `kbit` kbit/s, in a queue long enough that nothing is dropped, as a
  // slow uplink with an upload beside it: round trips then grow while
  // packets wait. False when tc could not set it.
  bool limit_uplink(int kbit);

  // A command that runs `command` on the client side.
  std::vector<std::string> on_client_side(const std::vector<std::string>& command) const;
  // A script that runs `command` with its own arguments after it on the
  // client side, for helpers that take a program's path.
  std::string client_side_script(const std::string& file,
                                 const std::vector<std::string>& command) const;

private:
  bool ip(const std::vector<std::string>& args);
  bool in(const std::string& ns, const std::vector<std::string>& command);
  bool enter(const std::string& ns);

  std::string client_;
  std::string broker_;
  int home_ = -1;
  std::unique_ptr<StartedProgram> relay_;
  std::string failure_;
};
