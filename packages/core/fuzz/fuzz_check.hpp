#pragma once

// A fuzz target's invariant: broken, it names itself and aborts, which libFuzzer reports as a
// crash with the input that broke it.

#include <cstdio>
#include <cstdlib>

namespace corvel::fuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace corvel::fuzz
