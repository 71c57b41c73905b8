// The keep-alive build's cadence as a scripted broker records it: one
// PINGREQ per keep-alive (20 s) in which the monitor sent nothing, counted
// from its last SUBSCRIBE.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "fake_broker.hpp"

// Expects exactly two PINGREQs, the first 20 s after `subscribed` and the
// second 20 s after the first, and prints both gaps. The cadence is the
// rule; the margins are for a loaded machine.
inline void expect_two_pings_a_keep_alive_apart(Clock::time_point subscribed,
                                                const std::vector<ReceivedPacket>& pings) {
  ASSERT_EQ(pings.size(), 2U);
  const std::array<double, 2> gaps{
      std::chrono::duration<double>(pings[0].time - subscribed).count(),
      std::chrono::duration<double>(pings[1].time - pings[0].time).count()};
  std::printf("PINGREQs %.2f s after the last SUBSCRIBE and %.2f s after the first\n", gaps[0],
              gaps[1]);
  for (const double gap : gaps) {
    EXPECT_GE(gap, 19.9);
    EXPECT_LT(gap, 22.0);
  }
}
