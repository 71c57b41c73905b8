// The link's logic, written once over the platform's verbs (link.hpp's
// link_platform): its status, reads, check, send, finish and close.
#include <array>
#include <bit>
#include <chrono>
#include <string_view>

#include "broker_settings.hpp"
#include "link.hpp"

namespace {
using link_platform::WaitDeadline;

constexpr std::int32_t READ_WAIT_MS = 1000;

LinkStatus status = LINK_NOT_OPENED;

// The first end that the socket reports is the one kept: after a reset the
// later reads see an end of stream, which would hide the break.
void note_down(LinkStatus down) {
  if (status == LINK_UP) {
    status = down;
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
    return received;
  }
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
    return sent;
  }
  // A reset often reaches the program through a send, after which recv sees
  // only the end of the stream.
  note_down(LINK_BROKEN);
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

LinkEnding link_finish(std::int32_t wait_ms) {
  if (link_socket == NO_LINK_SOCKET) {
    return LINK_ENDING_NOT_UP;
  }
  // An end that is already there came before ours. A reset is a reset,
  // whatever came before it; Wine's recv tells one as an end of stream.
  switch (link_check()) {
  case LINK_UP:
    break;
  case LINK_BROKEN:
    return LINK_ENDING_RESET;
  default:
    return link_platform::reset_seen() ? LINK_ENDING_RESET : LINK_ENDING_PEER_FIRST;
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
    return link_platform::reset_seen() ? LINK_ENDING_RESET : LINK_ENDED_CLEANLY;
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
