// What every fuzz target shares: a check that stops the run with a message
// (libFuzzer then keeps the input as a finding).
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                      \
  do {                                                                   \
    if (!(condition)) {                                                  \
      std::fprintf(stderr, "fuzz check failed: %s (%s)\n", what, #condition); \
      std::abort();                                                      \
    }                                                                    \
  } while (0)
