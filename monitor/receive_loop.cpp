// The receive loop: one packet a pass, a report line for each PUBLISH on a
// report topic, and PINGREQs to keep the session alive.
//
// At most one PINGREQ is awaiting its PINGRESP at any time. Sending one in
// every pass regardless would queue ever more PINGRESPs ahead of each later
// report, and its delay would grow without end.
//
// A packet too long for the buffer is refused by the reader with its body
// left on the connection. Read as new packets, that body could pass for a
// report that nobody sent (a whole report inside a long payload, say), so
// the loop drops it instead.
//
// The loop ends only when the link is down, so that a monitor that can no
// longer hear its broker says so instead of printing nothing for ever.
#include <algorithm>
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

// Bytes that link_read handed over during the current read_packet: the only
// sign that the buffer's header is this read's and not an earlier one's.
std::int32_t bytes_this_read = 0;

std::int32_t read_counting(std::uint8_t* into, std::int32_t count) {
  const std::int32_t received = link_read(into, count);
  bytes_this_read += received;
  return received;
}

std::int32_t read_next_packet(PacketBuffer& buffer) {
  bytes_this_read = 0;
  return read_packet(buffer, read_counting);
}

// The body that the buffer's header announces beyond what the buffer
// holds, or 0 when the packet fits.
std::int32_t refused_body_length(ConstPacketView buffer) {
  std::int32_t remaining = 0;
  const std::int32_t header = 1 + decode_remaining_length_in_buffer(buffer.data() + 1, remaining);
  return remaining > PACKET_BUFFER_SIZE - header ? remaining : 0;
}

// Reads and drops the refused packet's body, through the packet buffer,
// until it is gone or the connection goes quiet.
void skip_refused_body(PacketBuffer& buffer) {
  std::int32_t left = refused_body_length(buffer);
  while (left > 0) {
    const std::int32_t received = link_read(buffer.data(), std::min(left, PACKET_BUFFER_SIZE));
    if (received == 0) {
      return;
    }
    left -= received;
  }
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
    const std::int32_t type = read_next_packet(buffer);
    if (type == RC_FAILURE && bytes_this_read > 0) {
      skip_refused_body(buffer);
    } else if (type == PINGRESP) {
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
