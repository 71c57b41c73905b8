// The link's logic, written once over the platform's verbs (link.hpp's
// link_platform): its status, reads, check, send, finish and close.
#include <array>
#include <bit>
#include <chrono>
#include <string_view>
#include <thread>

#include "broker_settings.hpp"
#include "link.hpp"

namespace {
using link_platform::WaitDeadline;

constexpr std::int32_t READ_WAIT_MS = 1000;

LinkStatus status = LINK_NOT_OPENED;
// Set once a recv met the end of stream or an error.
bool read_ended = false;

// The first end that the socket reports is the one kept: after a reset the
// later reads see an end of stream, which would hide the break.
void note_down(LinkStatus down) {
  if (status == LINK_UP) {
    status = down;
  }
}

// The time from the connection's first send to its first received bytes:
// in both programs the CONNECT and the start of the broker's answer, so at
// least one round trip to the broker itself, whatever relays lie between.
struct RoundTrip {
  bool sent = false;
  bool answered = false;
  std::chrono::steady_clock::time_point first_send{};
  std::chrono::steady_clock::duration took{};
};
// Started afresh by link_open. constinit: set at compile time, so nothing
// runs, or throws, at start-up.
constinit RoundTrip round_trip{}; // NOLINT(cert-err58-cpp)

void note_sent() {
  if (!round_trip.sent) {
    round_trip.sent = true;
    round_trip.first_send = std::chrono::steady_clock::now();
  }
}

void note_received() {
  if (round_trip.sent && !round_trip.answered) {
    round_trip.answered = true;
    round_trip.took = std::chrono::steady_clock::now() - round_trip.first_send;
  }
}

// How long link_finish watches for a reset after the peer's end, where the
// platform cannot tell whether the peer ended before us or tells that it
// did (the reset then shows that it threw our last bytes away). A peer
// that dropped us while our last bytes were on their way sent its end
// before those bytes reached it, and answers them with a reset as they
// arrive: the reset follows its end by at most one round trip. Twice the
// round trip measured at the start covers a path that slows down, and a
// floor covers a busy machine's scheduling; a connection that was never
// answered has nothing to measure and takes the ceiling.
constexpr std::int32_t RESET_WATCH_FLOOR_MS = 50;
constexpr std::int32_t RESET_WATCH_CEILING_MS = 1000;

std::int32_t reset_watch_ms() {
  if (!round_trip.answered) {
    return RESET_WATCH_CEILING_MS;
  }
  const auto twice = std::chrono::ceil<std::chrono::milliseconds>(2 * round_trip.took).count();
  if (twice < RESET_WATCH_FLOOR_MS) {
    return RESET_WATCH_FLOOR_MS;
  }
  return twice > RESET_WATCH_CEILING_MS ? RESET_WATCH_CEILING_MS : static_cast<std::int32_t>(twice);
}

// Once the end of stream has been read: a reset with it or just after, or
// a peer that ended before us, as far as the platform tells.
LinkEnding after_end() {
  if (link_platform::reset_seen()) {
    return LINK_ENDING_RESET;
  }
  return link_platform::peer_ended_first() ? LINK_ENDING_PEER_FIRST : LINK_ENDED_CLEANLY;
}

// After a clean end that the platform could not check, or a peer that
// ended first: a reset within the watch shows that the peer dropped what
// we sent last.
LinkEnding watch_for_reset(LinkEnding ending) {
  if (ending == LINK_ENDING_RESET ||
      (ending == LINK_ENDED_CLEANLY && link_platform::tells_order())) {
    return ending;
  }
  const WaitDeadline deadline(reset_watch_ms());
  // The end of stream keeps the socket readable, so a wait on it would
  // not wait: look in steps of a millisecond.
  for (;;) {
    if (link_platform::reset_seen()) {
      return LINK_ENDING_RESET;
    }
    if (deadline.left_ms() == 0) {
      return ending;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The port as the wire orders it, high byte first, whatever the host's.
constexpr std::uint16_t network_order(std::uint16_t port) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::uint16_t>((port >> 8) | (port << 8));
  }
  return port;
}

// Four numbers 0-255 with dots between, as the configure step checked the
// setting; anything else makes no constant and stops the build.
constexpr std::array<std::uint8_t, 4> ipv4_bytes(std::string_view text) noexcept {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t part = 0;
  std::int32_t value = 0;
  for (const char c : text) {
    if (c == '.') {
      bytes[part++] = static_cast<std::uint8_t>(value);
      value = 0;
    } else {
      value = value * 10 + (c - '0');
    }
  }
  bytes[part] = static_cast<std::uint8_t>(value);
  return bytes;
}

} // namespace

// Built at compile time from the build-time settings.
constinit BrokerAddress broker_address{
    link_platform::IPV4_FAMILY, network_order(BROKER_PORT), ipv4_bytes(BROKER_ADDRESS_TEXT), {}};
LinkSocket link_socket = NO_LINK_SOCKET;

void link_open() {
  round_trip = {};
  read_ended = false;
  link_socket = link_platform::connect_socket();
  status = link_socket == NO_LINK_SOCKET ? LINK_UNREACHABLE : LINK_UP;
}

std::int32_t link_read(std::uint8_t* buffer, std::int32_t count) {
  return link_read_within(buffer, count, READ_WAIT_MS);
}

// Count and wait keep link_read's plain integers; their names tell them apart.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::int32_t link_read_within(std::uint8_t* buffer, std::int32_t count, std::int32_t wait_ms) {
  // A link that is down has no socket to wait on: its reads end at once.
  if (link_socket == NO_LINK_SOCKET || !link_platform::readable_within(wait_ms)) {
    return 0;
  }
  const std::int32_t received = link_platform::receive(buffer, count);
  if (received > 0) {
    note_received();
    return received;
  }
  // A signal is no end.
  if (received == link_platform::RECEIVE_AGAIN) {
    return 0;
  }
  read_ended = true;
  note_down(received == 0 ? LINK_CLOSED : LINK_BROKEN);
  return 0;
}

bool link_bytes_waiting() {
  return link_socket != NO_LINK_SOCKET && link_platform::readable_within(0);
}

std::int32_t link_send(const std::uint8_t* buffer, std::int32_t length) {
  if (length <= 0 || link_socket == NO_LINK_SOCKET) {
    return 0;
  }
  const std::int32_t sent = link_platform::send_bytes(buffer, length);
  if (sent >= 0) {
    note_sent();
    return sent;
  }
  // A reset often reaches the program through a send, after which recv sees
  // only the end of the stream. One that answers what we sent after the
  // peer's clean close is no failure of the stream.
  note_down(link_platform::send_met_end() ? LINK_CLOSED : LINK_BROKEN);
  return -1;
}

LinkStatus link_check() {
  if (link_socket == NO_LINK_SOCKET || status != LINK_UP || !link_platform::readable_within(0)) {
    return status;
  }
  const std::int32_t peeked = link_platform::peek();
  if (peeked == 0) {
    note_down(LINK_CLOSED);
  } else if (peeked == link_platform::RECEIVE_FAILED) {
    note_down(LINK_BROKEN);
  }
  return status;
}

bool link_peer_ended() {
  if (link_socket != NO_LINK_SOCKET && status == LINK_UP) {
    note_down(link_platform::peer_end());
  }
  return status != LINK_UP;
}

bool link_read_ended() {
  return read_ended || link_socket == NO_LINK_SOCKET;
}

LinkEnding link_finish(std::int32_t wait_ms) {
  if (link_socket == NO_LINK_SOCKET || status != LINK_UP) {
    return LINK_ENDING_NOT_UP;
  }
  // A reset that is already there is a reset, whatever came before it.
  switch (link_check()) {
  case LINK_UP:
    break;
  case LINK_BROKEN:
    return LINK_ENDING_RESET;
  default:
    return LINK_ENDING_PEER_FIRST;
  }
  if (!link_platform::shut_send_side()) {
    note_down(LINK_BROKEN);
    // A reset behind bytes not yet read makes the shutdown fail.
    return link_platform::reset_seen() ? LINK_ENDING_RESET : LINK_ENDING_SHUTDOWN_FAILED;
  }
  const WaitDeadline deadline(wait_ms);
  std::array<std::uint8_t, 64> dropped{};
  for (std::int32_t left = deadline.left_ms(); left > 0; left = deadline.left_ms()) {
    if (!link_platform::readable_within(left)) {
      break;
    }
    const std::int32_t received =
        link_platform::receive(dropped.data(), static_cast<std::int32_t>(dropped.size()));
    if (received > 0 || received == link_platform::RECEIVE_AGAIN) {
      continue;
    }
    if (received < 0) {
      note_down(LINK_BROKEN);
      return LINK_ENDING_RESET;
    }
    note_down(LINK_CLOSED);
    return watch_for_reset(after_end());
  }
  return LINK_ENDING_NOT_IN_TIME;
}

void link_close() {
  if (link_socket == NO_LINK_SOCKET) {
    return;
  }
  link_platform::close_socket();
  link_socket = NO_LINK_SOCKET;
}

LinkStatus link_status() {
  return status;
}

namespace {
const char* broker_host = BROKER_ADDRESS_TEXT;
std::uint16_t broker_port = BROKER_PORT;
} // namespace

void link_set_broker(const char* host, std::uint16_t port) {
  broker_host = host;
  broker_port = port;
}

const char* link_broker_text() {
  return broker_host;
}

std::uint16_t link_broker_port() {
  return broker_port;
}

const char* link_open_failure() {
  return "";
}
