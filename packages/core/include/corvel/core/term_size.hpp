#pragma once

// A terminal's size in character cells. One type from the PTY to the grid, so a height can
// never be passed where a width is expected.

#include <cstdint>

namespace corvel::core {

struct TermSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;

  friend bool operator==(const TermSize&, const TermSize&) = default;
};

}  // namespace corvel::core
