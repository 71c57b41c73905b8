// The receive loop: one packet a pass, a report line for each PUBLISH on a
// report topic, and PINGREQs to keep the session alive.
//
// One PINGREQ at a time awaits its PINGRESP, and one more goes out only
// each half keep-alive while it waits. Sending one in every pass regardless
// would queue ever more PINGRESPs ahead of each later report, and its delay
// would grow without end; sending none while one waits would leave a broker
// that is busy draining a burst to us without a word from us for longer
// than its keep-alive allows.
//
// The broker counts as alive while any byte comes from it: behind a burst
// of reports, the PINGRESP may take longer than the keep-alive to be read.
//
// The loop ends only when the link is down or standard output is gone, so
// that a monitor that can no longer do its job says so instead of printing
// nothing for ever.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "link.hpp"
#include "monitor.hpp"

namespace {

using std::chrono::steady_clock;

constexpr std::chrono::milliseconds LOOP_PAUSE{LOOP_PAUSE_MS};
constexpr std::chrono::seconds PING_ANSWER_LIMIT{KEEP_ALIVE_SECONDS};
constexpr std::chrono::seconds PING_REPEAT{KEEP_ALIVE_SECONDS / 2};
constexpr std::array CLOSED_REASON = joined_text<160>(
    {"the broker closed the connection (it also closes an older session when another client "
     "connects as \"",
     CLIENT_ID, "\")"});

void pause_pass() {
  std::this_thread::sleep_for(LOOP_PAUSE);
}

void ping_if_due(PingState& ping) {
  const auto now = steady_clock::now();
  if (ping.unanswered > 0 && now - ping.last_sent < PING_REPEAT) {
    return;
  }
  // Built apart from the packet buffer, which may hold the start of a packet
  // still arriving.
  PacketBuffer outgoing{};
  link_send(outgoing.data(), encode_pingreq(outgoing));
  // Taken as sent even when the send failed: a link that cannot send is
  // caught by the answer limit.
  if (ping.unanswered == 0) {
    ping.awaiting_since = now;
  }
  ++ping.unanswered;
  ping.last_sent = now;
}

// What is wrong with the link, or nullptr while it serves.
const char* link_down_reason(const PingState& ping, const PacketStream& stream) {
  switch (link_status()) {
  case LINK_UP:
    break;
  case LINK_CLOSED:
    return CLOSED_REASON.data();
  case LINK_BROKEN:
    return "the connection to the broker failed";
  case LINK_NOT_OPENED:
  case LINK_UNREACHABLE:
  default:
    return "could not connect to the broker";
  }
  const auto heard = std::max(ping.awaiting_since, stream.last_heard);
  if (ping.unanswered > 0 && steady_clock::now() - heard >= PING_ANSWER_LIMIT) {
    return "the broker has not answered a PINGREQ within the keep-alive of 20 s";
  }
  return nullptr;
}

int give_up(const char* reason) {
  print_diagnostic(Severity::FAILURE, "sensorwatch: %s at %s:%u; exiting", reason,
                   link_broker_text(), static_cast<unsigned>(link_broker_port()));
  link_close();
  return EXIT_LINK_DOWN;
}

int output_failed(int error) {
  print_diagnostic(Severity::FAILURE,
                   "sensorwatch: standard output does not take the report lines (%s); exiting",
                   std::strerror(error));
  link_close();
  return EXIT_OUTPUT_FAILED;
}

} // namespace

int run_receive_loop(PacketBuffer& buffer, PacketStream& stream) {
  PingState ping{0, {}, {}};
  for (;;) {
    const StreamRead read = read_pass(buffer, stream, ping);
    if (read.state == STREAM_PACKET && read.type == PUBLISH) {
      show_publish(buffer);
      pause_pass();
      ping_if_due(ping);
    }
    ping_if_due(ping);
    pause_pass();
    if (std::ferror(stdout) != 0) {
      return output_failed(errno);
    }
    if (const char* reason = link_down_reason(ping, stream)) {
      return give_up(reason);
    }
  }
}
