// What the link holds before anything has opened it: the build's broker
// and no socket, and no failure to tell.
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "link.hpp"

namespace {

constexpr std::uint16_t BUILT_PORT = LINK_BUILT_PORT;

TEST(LinkStart, NoSocketBeforeOpen) {
  EXPECT_EQ(link_socket, NO_LINK_SOCKET);
  EXPECT_EQ(link_status(), LINK_NOT_OPENED);
  EXPECT_STREQ(link_open_failure(), "");
  EXPECT_FALSE(link_unresolved());
  EXPECT_FALSE(link_failure_beyond_host());
}

TEST(LinkStart, ReportsTheBuiltInBroker) {
  EXPECT_EQ(std::string_view(link_broker_text()), "127.0.0.1");
  EXPECT_EQ(link_broker_port(), BUILT_PORT);
  EXPECT_EQ(std::string(link_broker_endpoint()), "127.0.0.1:" + std::to_string(BUILT_PORT));
}

} // namespace
