// What a platform file (link_posix.cpp, link_winsock.cpp) provides to
// link.cpp: a few verbs on the one socket, link_socket, each a single call
// of the platform's sockets layer or a short run of them. Only link/
// includes this header: the programs see the link's operations (link.hpp)
// alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "link.hpp"

// The resolver's list, as both sockets layers declare it; link.cpp walks
// it through the verbs below and never reads an entry itself.
struct addrinfo;

namespace link_platform {

// How long connect is given: far beyond any round trip to a broker that
// answers, far short of the system's own SYN retries.
inline constexpr std::int32_t CONNECT_WAIT_MS = 10000;

// receive's and peek's results besides a count of bytes (0 is the end of
// stream).
inline constexpr std::int32_t RECEIVE_FAILED = -1; // an error: a reset and the like
inline constexpr std::int32_t RECEIVE_AGAIN = -2;  // nothing now (a signal, no byte yet)

// Starts the sockets layer; false when it cannot start.
bool start_sockets();
// Stops it again, after an open that connected nowhere (close_socket stops
// it for a connection).
void stop_sockets();

// Resolves `host` for TCP at `service` (the port in decimal), of either
// address family: the resolver's list of addresses, or nullptr after
// telling note_unresolved why.
addrinfo* resolve(const char* host, const char* service);
// Frees the list that resolve gave.
void free_addresses(addrinfo* first);

// Connects to the address of `entry`, an entry of resolve's list, and
// moves `entry` on to the next (nullptr after the last): a blocking socket
// connected within CONNECT_WAIT_MS, or NO_LINK_SOCKET after telling
// note_failed_address why.
LinkSocket connect_next(const addrinfo*& entry);

// Written by link.cpp for the platform files: what link_open_failure()
// will say. The resolver's reason for a host that did not resolve.
void note_unresolved(const char* reason);
// One address (as numeric text) that did not connect, and why; a null
// reason: nothing answered within CONNECT_WAIT_MS.
void note_failed_address(const char* address, const char* reason);

// Room for one address as numeric text, an IPv6 scope's interface name
// included, and its NUL.
inline constexpr std::size_t ADDRESS_TEXT_ROOM = 64;
// Room for one reason from the platform (strerror, gai_strerror, Windows'
// system messages) and its NUL.
inline constexpr std::size_t REASON_TEXT_ROOM = 128;

// Whether link_socket is readable (bytes, the end of stream, an error)
// within `wait_ms` milliseconds (0 or less: now).
bool readable_within(std::int32_t wait_ms);

// One recv on link_socket: the bytes placed at buffer, 0 at the end of
// stream, RECEIVE_FAILED or RECEIVE_AGAIN.
std::int32_t receive(std::uint8_t* buffer, std::int32_t count);

// One look at link_socket's next byte that leaves it there and never
// waits: as receive, with RECEIVE_AGAIN when no byte is there yet.
std::int32_t peek();

// One send on link_socket: the bytes it took, or -1. It never raises a
// signal; with `quick_ack` it asks for the broker's answer to be
// acknowledged at once where the platform allows and needs the asking
// renewed (see the platform files).
std::int32_t send_bytes(const std::uint8_t* buffer, std::int32_t length, bool quick_ack);

// Turns Nagle's algorithm off for link_socket, so that a packet sent right
// behind another goes out at once instead of when the peer acknowledges the
// first (which a peer that has nothing to answer delays: up to 40 ms on
// Linux, 200 ms on Windows).
void send_at_once();

// Shuts the send side of link_socket; false when that failed.
bool shut_send_side();

// Closes link_socket and stops the sockets layer (link.cpp has shut the
// send side first).
void close_socket();

// The connection's TCP state, as far as it tells how the peer ended.
enum TcpState : std::int32_t {
  TCP_STATE_UNKNOWN = 0,    // the platform does not give it (no TCP_INFO, Wine, older Windows)
  TCP_STATE_OPEN = 1,       // any state before the connection's end came from the peer
  TCP_STATE_PEER_ENDED = 2, // CLOSE_WAIT: the peer's end of stream has come
  TCP_STATE_CLOSED = 3,     // gone, by a reset or a time-out
};

// The connection's TCP state now.
TcpState tcp_state();

// What the socket's pending error tells of a reset.
enum PendingError : std::int32_t {
  PENDING_NONE = 0,           // no error
  PENDING_END_THEN_RESET = 1, // a reset that came after the peer's end of stream
  PENDING_RESET = 2,          // a reset of an open stream, or where the order is not told
};

// Whether a reset has reached the connection, from its pending error
// (after its end of stream too). Reading it may clear it.
PendingError pending_error();

// After a failed send_bytes: whether it failed because the peer had ended
// its stream before the reset that the send met (a reset in answer to
// bytes sent after a clean close), rather than a reset of an open stream.
bool send_met_end();

// A deadline in milliseconds for waits that span several calls.
class WaitDeadline {
public:
  explicit WaitDeadline(std::int32_t wait_ms)
      : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms)) {}
  // Milliseconds left, rounded up, 0 once it has passed.
  std::int32_t left_ms() const {
    const auto left = end_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return 0;
    }
    return static_cast<std::int32_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

private:
  std::chrono::steady_clock::time_point end_;
};

} // namespace link_platform
