// The receive loop: one packet a pass, a report line for each PUBLISH on a
// report topic, and PINGREQs to keep the session alive.
//
// At most one PINGREQ is awaiting its PINGRESP at any time. Sending one in
// every pass regardless would queue ever more PINGRESPs ahead of each later
// report, and its delay would grow without end.
//
// The loop ends only when the link is down, so that a monitor that can no
// longer hear its broker says so instead of printing nothing for ever.
#include <cstdio>
#include <thread>

#include "link.hpp"
#include "monitor.hpp"

namespace {

constexpr std::chrono::milliseconds LOOP_PAUSE{LOOP_PAUSE_MS};
constexpr std::chrono::seconds PING_ANSWER_LIMIT{KEEP_ALIVE_SECONDS};

void pause_pass() {
  std::this_thread::sleep_for(LOOP_PAUSE);
}

void ping_unless_awaiting(PacketBuffer& buffer, PingState& ping) {
  if (ping.awaiting) {
    return;
  }
  link_send(buffer.data(), encode_pingreq(buffer));
  // Taken as sent even when the send failed: a link that cannot send is
  // caught by the answer limit.
  ping.awaiting = true;
  ping.sent_at = std::chrono::steady_clock::now();
}

// What is wrong with the link, or nullptr while it serves.
const char* link_down_reason(const PingState& ping) {
  switch (link_status()) {
  case LINK_UP:
    break;
  case LINK_CLOSED:
    return "the broker closed the connection";
  case LINK_BROKEN:
    return "the connection to the broker failed";
  case LINK_NOT_OPENED:
  case LINK_UNREACHABLE:
  default:
    return "could not connect to the broker";
  }
  if (ping.awaiting && std::chrono::steady_clock::now() - ping.sent_at >= PING_ANSWER_LIMIT) {
    return "the broker has not answered a PINGREQ within the keep-alive of 20 s";
  }
  return nullptr;
}

} // namespace

int run_receive_loop(PacketBuffer& buffer) {
  PingState ping{false, {}};
  for (;;) {
    const std::int32_t type = read_packet(buffer, link_read);
    if (type == PINGRESP) {
      ping.awaiting = false;
    } else if (type == PUBLISH) {
      show_publish(buffer);
      pause_pass();
      ping_unless_awaiting(buffer, ping);
    }
    ping_unless_awaiting(buffer, ping);
    pause_pass();
    if (const char* reason = link_down_reason(ping)) {
      std::fprintf(stderr, "sensorwatch: %s at %s:%u; exiting\n", reason, link_broker_text(),
                   static_cast<unsigned>(link_broker_port()));
      link_close();
      return EXIT_LINK_DOWN;
    }
  }
}
