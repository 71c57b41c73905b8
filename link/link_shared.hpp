// What both platform layers of the link share (with link_shared.cpp). Each
// includes this after its own sockets headers, which declare inet_pton,
// htons and sockaddr_in with the same names and layouts.
#pragma once

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "broker_settings.hpp"
#include "link.hpp"

namespace link_shared {

// What link_status() reports; written by the platform layer.
extern LinkStatus status;

// The first end that the socket reports is the one kept: after a reset the
// later reads see an end of stream, which would hide the break.
inline void note_down(LinkStatus down) {
  if (status == LINK_UP) {
    status = down;
  }
}

// A deadline in milliseconds for the link's waits that span several calls.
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

// How long link_open gives connect: far beyond any round trip to a broker
// that answers, far short of the system's own SYN retries.
inline constexpr std::int32_t CONNECT_WAIT_MS = 10000;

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
inline constinit RoundTrip round_trip{}; // NOLINT(cert-err58-cpp)

inline void note_sent() {
  if (!round_trip.sent) {
    round_trip.sent = true;
    round_trip.first_send = std::chrono::steady_clock::now();
  }
}

inline void note_received() {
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
inline constexpr std::int32_t RESET_WATCH_FLOOR_MS = 50;
inline constexpr std::int32_t RESET_WATCH_CEILING_MS = 1000;

inline std::int32_t reset_watch_ms() {
  if (!round_trip.answered) {
    return RESET_WATCH_CEILING_MS;
  }
  const auto twice = std::chrono::ceil<std::chrono::milliseconds>(2 * round_trip.took).count();
  if (twice < RESET_WATCH_FLOOR_MS) {
    return RESET_WATCH_FLOOR_MS;
  }
  return twice > RESET_WATCH_CEILING_MS ? RESET_WATCH_CEILING_MS : static_cast<std::int32_t>(twice);
}

// What link_finish needs of a platform layer, each layer's own calls.
struct FinishCalls {
  bool (*shut_send_side)();                      // false when shutdown failed
  bool (*readable_within)(std::int32_t wait_ms); // false on a time-out or a failure
  // One recv: the bytes taken, 0 at the end of stream, -1 on an error
  // (a reset), -2 when it should just be tried again.
  std::int32_t (*receive)(std::uint8_t* buffer, std::int32_t count);
  // Once the end of stream has been read: LINK_ENDED_CLEANLY, or what the
  // platform tells of a reset or of a peer that ended before us.
  LinkEnding (*after_end)();
  // Whether after_end could tell a peer that ended before us (the
  // connection's TCP state was there to read).
  bool (*tells_order)();
  // Whether a reset has reached the connection (after its end of stream).
  bool (*reset_seen)();
};

// After a clean end that the platform could not check, or a peer that
// ended first: a reset within the watch shows that the peer dropped what
// we sent last.
inline LinkEnding watch_for_reset(LinkEnding ending, const FinishCalls& calls) {
  if (ending == LINK_ENDING_RESET || (ending == LINK_ENDED_CLEANLY && calls.tells_order())) {
    return ending;
  }
  const WaitDeadline deadline(reset_watch_ms());
  // The end of stream keeps the socket readable, so a wait on it would
  // not wait: look in steps of a millisecond.
  for (;;) {
    if (calls.reset_seen()) {
      return LINK_ENDING_RESET;
    }
    if (deadline.left_ms() == 0) {
      return ending;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// link_finish over a layer's calls.
inline LinkEnding finish(std::int32_t wait_ms, const FinishCalls& calls) {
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
  if (!calls.shut_send_side()) {
    note_down(LINK_BROKEN);
    // A reset behind bytes not yet read makes the shutdown fail.
    return calls.reset_seen() ? LINK_ENDING_RESET : LINK_ENDING_SHUTDOWN_FAILED;
  }
  const WaitDeadline deadline(wait_ms);
  std::array<std::uint8_t, 64> dropped{};
  for (std::int32_t left = deadline.left_ms(); left > 0; left = deadline.left_ms()) {
    if (!calls.readable_within(left)) {
      break;
    }
    const std::int32_t received =
        calls.receive(dropped.data(), static_cast<std::int32_t>(dropped.size()));
    if (received > 0 || received == -2) {
      continue;
    }
    if (received < 0) {
      note_down(LINK_BROKEN);
      return LINK_ENDING_RESET;
    }
    note_down(LINK_CLOSED);
    return watch_for_reset(calls.after_end(), calls);
  }
  return LINK_ENDING_NOT_IN_TIME;
}

// Zeroes, converts the address into place, then stores family and port.
// noexcept: it runs in static initialisation, where nothing could catch.
inline BrokerAddress make_broker_address() noexcept {
  BrokerAddress address{};
  inet_pton(AF_INET, BROKER_ADDRESS_TEXT, address.address.data());
  address.family = AF_INET;
  address.port = htons(BROKER_PORT);
  return address;
}

inline sockaddr_in to_sockaddr(const BrokerAddress& address) noexcept {
  static_assert(sizeof(sockaddr_in) == sizeof(BrokerAddress));
  sockaddr_in native{};
  // A signed short on Windows, unsigned elsewhere; AF_INET fits either.
  native.sin_family = static_cast<decltype(native.sin_family)>(address.family);
  native.sin_port = address.port;
  std::memcpy(&native.sin_addr, address.address.data(), address.address.size());
  return native;
}

} // namespace link_shared
