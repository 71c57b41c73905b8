// The one way a fuzz target reports a fault: a line on standard error and
// an abort, which libFuzzer and the seed replay both count as a crash and
// which keeps the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void fuzz_check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}
