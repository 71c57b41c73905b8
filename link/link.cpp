// The link's logic, written once over the platform's verbs
// (link_platform.hpp): its status, the open over the resolver's addresses,
// reads, check, send, the peer's end told from the TCP state, finish and
// close.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "broker_settings.hpp"
#include "link.hpp"
#include "link_platform.hpp"
#include "stream.hpp"

namespace {
using link_platform::WaitDeadline;

constexpr std::int32_t READ_WAIT_MS = 1000;

LinkStatus status = LINK_NOT_OPENED;
// Set once a recv met the end of stream or an error.
bool read_ended = false;
// Set once the send side is shut, so that link_close does not shut it again.
bool send_side_shut = false;
// Whether sends ask for the broker's answers to be acknowledged at once.
bool quick_acks = true;
// Whether the connection sends each packet at once (no Nagle's algorithm).
bool no_delay = false;

// What one recv brought beyond what its reader asked for: a burst's packets
// are read in one call and framed from here, and the socket is read again
// only once this is empty. A packet's limit is the codec's; this is only
// the limit of one read.
constexpr std::size_t READ_AHEAD_ROOM = 4096;
struct ReadAhead {
  std::array<std::uint8_t, READ_AHEAD_ROOM> bytes{};
  std::int32_t start = 0;
  std::int32_t end = 0;
};
constinit ReadAhead read_ahead{}; // NOLINT(cert-err58-cpp)

std::int32_t read_ahead_left() {
  return read_ahead.end - read_ahead.start;
}

// Up to `count` bytes from the read-ahead into `buffer`.
std::int32_t take_read_ahead(std::uint8_t* buffer, std::int32_t count) {
  const std::int32_t taken = std::min(count, read_ahead_left());
  std::memcpy(buffer, read_ahead.bytes.data() + read_ahead.start, static_cast<std::size_t>(taken));
  read_ahead.start += taken;
  return taken;
}

void forget_read_ahead() {
  read_ahead.start = 0;
  read_ahead.end = 0;
}

// The first end that the socket reports is the one kept: after a reset the
// later reads see an end of stream, which would hide the break.
void note_down(LinkStatus down) {
  if (status == LINK_UP) {
    status = down;
  }
}

const char* broker_host = BROKER_ADDRESS_TEXT;
std::uint16_t broker_port = BROKER_PORT;

// What the last link_open found on its way, for link_open_failure: in
// fixed room, cut short where it ends.
struct OpenFailure {
  std::array<char, 512> text{};
  std::size_t length = 0;
  bool unresolved = false;
  bool beyond_host = false;
};
constinit OpenFailure open_failure{}; // NOLINT(cert-err58-cpp)

void add_failure_text(std::string_view part) {
  const std::size_t room = open_failure.text.size() - 1 - open_failure.length;
  const std::size_t taken = std::min(room, part.size());
  std::memcpy(open_failure.text.data() + open_failure.length, part.data(), taken);
  open_failure.length += taken;
}

// Room for "[host]:65535" with the longest name a resolver takes.
constinit std::array<char, 320> endpoint_text{}; // NOLINT(cert-err58-cpp)

// A name with more addresses than this is tried on its first ones: each
// that does not answer holds the open for CONNECT_WAIT_MS.
constexpr std::size_t MAX_ADDRESSES_TRIED = 16;

// Starts the sockets layer, resolves the broker's host and connects to each
// of its addresses in turn until one connects; NO_LINK_SOCKET, with the
// sockets layer stopped again, when none does. Each failure is noted as it
// happens. `bound` ends CONNECT_WAIT_MS after the connect that succeeded
// began.
LinkSocket connect_to_broker(WaitDeadline& bound) {
  if (!link_platform::start_sockets()) {
    return NO_LINK_SOCKET;
  }
  std::array<char, 8> service{};
  std::to_chars(service.data(), service.data() + service.size() - 1, broker_port);
  addrinfo* const first = link_platform::resolve(broker_host, service.data());
  LinkSocket connected = NO_LINK_SOCKET;
  const addrinfo* entry = first;
  for (std::size_t tried = 0; tried < MAX_ADDRESSES_TRIED && entry != nullptr; ++tried) {
    bound = WaitDeadline(link_platform::CONNECT_WAIT_MS);
    connected = link_platform::connect_next(entry);
    if (connected != NO_LINK_SOCKET) {
      break;
    }
  }
  if (first != nullptr) {
    link_platform::free_addresses(first);
  }
  if (connected == NO_LINK_SOCKET) {
    link_platform::stop_sockets();
  }
  return connected;
}

// Whether a reset has reached the connection, after its end of stream too.
bool reset_seen() {
  return link_platform::pending_error() != link_platform::PENDING_NONE;
}

// What the connection's TCP state and pending error tell of the peer
// without reading: LINK_CLOSED once its end of stream has come (CLOSE_WAIT),
// also behind bytes not yet read, LINK_BROKEN once a reset has, LINK_UP
// while neither or where neither shows.
LinkStatus peer_end() {
  const link_platform::TcpState state = link_platform::tcp_state();
  if (state == link_platform::TCP_STATE_PEER_ENDED) {
    return LINK_CLOSED;
  }
  if (state == link_platform::TCP_STATE_OPEN) {
    return LINK_UP;
  }
  // Closed, or a state the platform does not give: the pending error tells
  // a reset, and whether the peer's end of stream had come before it.
  const link_platform::PendingError error = link_platform::pending_error();
  if (error == link_platform::PENDING_END_THEN_RESET) {
    return LINK_CLOSED;
  }
  if (error == link_platform::PENDING_RESET || state == link_platform::TCP_STATE_CLOSED) {
    return LINK_BROKEN;
  }
  return LINK_UP;
}

} // namespace

LinkSocket link_socket = NO_LINK_SOCKET;

void link_platform::note_unresolved(const char* reason) {
  open_failure.unresolved = true;
  open_failure.beyond_host = true;
  add_failure_text(reason);
}

// Both are texts for the line, told apart by their names.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void link_platform::note_failed_address(const char* address, const char* reason) {
  // A second address, or one that reads otherwise than the host as
  // written, is news to a person who knows only the host.
  if (open_failure.length > 0 || std::string_view(address) != broker_host) {
    open_failure.beyond_host = true;
  }
  if (open_failure.length > 0) {
    add_failure_text("; ");
  }
  add_failure_text(address);
  add_failure_text(": ");
  if (reason != nullptr) {
    add_failure_text(reason);
    return;
  }
  std::array<char, 40> no_answer{};
  std::snprintf(no_answer.data(), no_answer.size(), "no answer within %d s",
                static_cast<int>(link_platform::CONNECT_WAIT_MS / 1000));
  add_failure_text(no_answer.data());
}

void link_open() {
  read_ended = false;
  send_side_shut = false;
  open_failure = {};
  WaitDeadline bound(link_platform::CONNECT_WAIT_MS);
  // TLS's files are read before anything connects: a mistake of the
  // command line never reaches the broker.
  link_socket = link_stream::prepare() ? connect_to_broker(bound) : NO_LINK_SOCKET;
  if (link_socket != NO_LINK_SOCKET && no_delay) {
    link_platform::send_at_once(); // the TLS handshake's flights too
  }
  // With TLS, the link is up only once the handshake verified the broker,
  // within the same bound as the connect.
  if (link_socket != NO_LINK_SOCKET && !link_stream::start(bound.left_ms())) {
    link_platform::close_socket();
    link_socket = NO_LINK_SOCKET;
  }
  status = link_socket == NO_LINK_SOCKET ? LINK_UNREACHABLE : LINK_UP;
  if (status == LINK_UP) {
    // Addresses that refused before one connected are no failure of the link.
    open_failure = {};
  }
}

std::int32_t link_read(std::uint8_t* buffer, std::int32_t count) {
  return link_read_within(buffer, count, READ_WAIT_MS);
}

// Count and wait keep link_read's plain integers; their names tell them apart.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::int32_t link_read_within(std::uint8_t* buffer, std::int32_t count, std::int32_t wait_ms) {
  if (read_ahead_left() > 0) {
    return take_read_ahead(buffer, count);
  }
  // A link that is down has no socket to wait on: its reads end at once.
  if (link_socket == NO_LINK_SOCKET || !link_stream::readable_within(wait_ms)) {
    return 0;
  }
  const std::int32_t received =
      link_stream::receive(read_ahead.bytes.data(), static_cast<std::int32_t>(READ_AHEAD_ROOM));
  if (received > 0) {
    read_ahead.start = 0;
    read_ahead.end = received;
    return take_read_ahead(buffer, count);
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
  return read_ahead_left() > 0 ||
         (link_socket != NO_LINK_SOCKET && link_stream::readable_within(0));
}

bool link_bytes_read_ahead() {
  return read_ahead_left() > 0;
}

std::int32_t link_send(const std::uint8_t* buffer, std::int32_t length) {
  if (length <= 0 || link_socket == NO_LINK_SOCKET) {
    return 0;
  }
  const std::int32_t sent = link_stream::send_bytes(buffer, length, quick_acks);
  if (sent >= 0) {
    return sent;
  }
  // A reset often reaches the program through a send, after which recv sees
  // only the end of the stream. One that answers what we sent after the
  // peer's clean close is no failure of the stream.
  note_down(link_platform::send_met_end() ? LINK_CLOSED : LINK_BROKEN);
  return -1;
}

LinkStatus link_check() {
  // Bytes read ahead come before any end: the next byte is one of them.
  if (link_socket == NO_LINK_SOCKET || status != LINK_UP || read_ahead_left() > 0 ||
      !link_stream::readable_within(0)) {
    return status;
  }
  const std::int32_t peeked = link_stream::peek();
  if (peeked == 0) {
    note_down(LINK_CLOSED);
  } else if (peeked == link_platform::RECEIVE_FAILED) {
    note_down(LINK_BROKEN);
  }
  return status;
}

bool link_peer_ended() {
  if (link_socket != NO_LINK_SOCKET && status == LINK_UP) {
    note_down(peer_end());
  }
  return status != LINK_UP;
}

bool link_read_ended() {
  return read_ended || link_socket == NO_LINK_SOCKET;
}

namespace {

// Shuts the send side down and drops whatever arrives until the peer ends
// its side or `wait_ms` milliseconds have passed; with `tell_reset`, a
// clean end is looked at once more for a reset that came with it.
LinkEnding shut_and_drain(std::int32_t wait_ms, bool tell_reset) {
  if (!link_stream::shut_send_side()) {
    note_down(LINK_BROKEN);
    // A reset behind bytes not yet read makes the shutdown fail.
    return reset_seen() ? LINK_ENDING_RESET : LINK_ENDING_SHUTDOWN_FAILED;
  }
  send_side_shut = true;
  forget_read_ahead();
  const WaitDeadline deadline(wait_ms);
  std::array<std::uint8_t, 64> dropped{};
  for (std::int32_t left = deadline.left_ms(); left > 0; left = deadline.left_ms()) {
    if (!link_stream::readable_within(left)) {
      break;
    }
    const std::int32_t received =
        link_stream::receive(dropped.data(), static_cast<std::int32_t>(dropped.size()));
    if (received > 0 || received == link_platform::RECEIVE_AGAIN) {
      continue;
    }
    if (received < 0) {
      note_down(LINK_BROKEN);
      return LINK_ENDING_RESET;
    }
    note_down(LINK_CLOSED);
    return tell_reset && reset_seen() ? LINK_ENDING_RESET : LINK_ENDED_CLEANLY;
  }
  return LINK_ENDING_NOT_IN_TIME;
}

} // namespace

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
    return reset_seen() ? LINK_ENDING_RESET : LINK_ENDING_PEER_FIRST;
  }
  return shut_and_drain(wait_ms, true);
}

LinkEnding link_end(std::int32_t wait_ms) {
  if (link_socket == NO_LINK_SOCKET) {
    return LINK_ENDING_NOT_UP;
  }
  return shut_and_drain(wait_ms, false);
}

void link_close() {
  forget_read_ahead(); // nothing of this connection is read on the next
  if (link_socket == NO_LINK_SOCKET) {
    return;
  }
  // The peer sees the end of the stream before the socket goes.
  if (!send_side_shut) {
    link_stream::shut_send_side();
  }
  link_stream::close_socket();
  link_socket = NO_LINK_SOCKET;
}

void link_set_quick_acks(bool on) {
  quick_acks = on;
}

void link_set_no_delay(bool on) {
  no_delay = on;
}

LinkStatus link_status() {
  return status;
}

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

const char* link_broker_endpoint() {
  // An IPv6 address is the only host with a colon in it.
  if (std::strchr(broker_host, ':') != nullptr) {
    std::snprintf(endpoint_text.data(), endpoint_text.size(), "[%s]:%u", broker_host,
                  static_cast<unsigned>(broker_port));
  } else {
    std::snprintf(endpoint_text.data(), endpoint_text.size(), "%s:%u", broker_host,
                  static_cast<unsigned>(broker_port));
  }
  return endpoint_text.data();
}

const char* link_open_failure() {
  return open_failure.text.data();
}

bool link_unresolved() {
  return open_failure.unresolved;
}

bool link_failure_beyond_host() {
  return open_failure.beyond_host;
}
