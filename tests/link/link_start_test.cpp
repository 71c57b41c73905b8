// What the link holds before anything has opened it: the broker's address
// built during static initialisation and no socket.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

#include "link.hpp"

namespace {

constexpr std::uint16_t TEST_PORT = LINK_TEST_PORT;

std::array<std::uint8_t, 16> address_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), &broker_address, bytes.size());
  return bytes;
}

TEST(LinkStart, BrokerAddressIsLaidOutLikeSockaddrIn) {
  const std::array<std::uint8_t, 16> bytes = address_bytes();

  // Family in host byte order, whatever that order is.
  std::uint16_t family = 0;
  std::memcpy(&family, bytes.data(), sizeof family);
  EXPECT_EQ(family, 2);

  // Port and address in network byte order, most significant byte first,
  // then zeros to the end.
  const std::uint8_t port_high = static_cast<std::uint8_t>(TEST_PORT >> 8);
  const std::uint8_t port_low = static_cast<std::uint8_t>(TEST_PORT & 0xFF);
  const std::array<std::uint8_t, 14> rest = {port_high, port_low, 127, 0, 0, 1};
  for (std::size_t i = 0; i < rest.size(); ++i) {
    EXPECT_EQ(bytes[2 + i], rest[i]) << "byte " << 2 + i;
  }
}

TEST(LinkStart, NoSocketBeforeOpen) {
  EXPECT_EQ(link_socket, NO_LINK_SOCKET);
  EXPECT_EQ(link_status(), LINK_NOT_OPENED);
}

TEST(LinkStart, ReportsTheBuiltInBroker) {
  EXPECT_EQ(std::string_view(link_broker_text()), "127.0.0.1");
  EXPECT_EQ(link_broker_port(), TEST_PORT);
}

} // namespace
