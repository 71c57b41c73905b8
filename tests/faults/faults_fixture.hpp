// What the fault tests share beyond the program fixtures: a bound for the
// monitor's give-up on an unanswered ping, seeded random bytes and a
// dribbling sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include "program_fixture.hpp"

// The monitor gives up on a PINGREQ unanswered for one and a half
// keep-alives (30 s); start-up before it takes at most four reads of about
// a second each.
inline constexpr std::chrono::milliseconds PING_GIVE_UP_BOUND = 55s;

// Bytes from a fixed seed: the same stream on every run.
inline Bytes random_bytes(std::uint32_t seed, std::size_t count) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes bytes(count);
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(byte(generator));
  }
  return bytes;
}

// Sends `bytes` one at a time with `gap` between them, until they are all
// sent or the connection is gone. Returns how many went out.
inline std::size_t dribble(FakeBroker& broker, const Bytes& bytes, std::chrono::milliseconds gap) {
  std::size_t sent = 0;
  for (const std::uint8_t byte : bytes) {
    if (!broker.send({byte})) {
      break;
    }
    ++sent;
    std::this_thread::sleep_for(gap);
  }
  return sent;
}
