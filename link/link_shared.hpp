// What both platform layers of the link share (with link_shared.cpp). Each
// includes this after its own sockets headers, which declare inet_pton,
// htons and sockaddr_in with the same names and layouts.
#pragma once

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
