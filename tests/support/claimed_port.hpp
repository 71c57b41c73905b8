// The port that tests/support/claim_port claimed for this test process
// and holds while it runs (add_unit_tests(... CLAIMS_PORT) runs the cases
// through it, on every platform and under every emulator), for the
// tests' own peers and the link they point there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

inline std::uint16_t claimed_port() {
  const char* text = std::getenv("SENSORTOOLS_CLAIMED_PORT");
  const unsigned long port = text == nullptr ? 0 : std::strtoul(text, nullptr, 10);
  if (port == 0 || port > 65535) {
    // Without a claim the cases would listen on a port that another test
    // may hold: no case runs.
    std::fprintf(stderr, "SENSORTOOLS_CLAIMED_PORT is not set: run this test through "
                         "tests/support/claim_port (as ctest does)\n");
    std::exit(2);
  }
  return static_cast<std::uint16_t>(port);
}
