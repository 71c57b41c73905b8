// What both platform layers of the link share (with link_shared.cpp). Each
// includes this after its own sockets headers, which declare inet_pton,
// htons and sockaddr_in with the same names and layouts.
#pragma once

#include <array>
#include <chrono>
#include <cstring>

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
};

// link_finish over a layer's calls.
inline LinkEnding finish(std::int32_t wait_ms, const FinishCalls& calls) {
  if (link_socket == NO_LINK_SOCKET || status != LINK_UP) {
    return LINK_ENDING_NOT_UP;
  }
  if (link_check() != LINK_UP) {
    return LINK_ENDING_PEER_FIRST;
  }
  if (!calls.shut_send_side()) {
    note_down(LINK_BROKEN);
    return LINK_ENDING_SHUTDOWN_FAILED;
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
    return calls.after_end();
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
