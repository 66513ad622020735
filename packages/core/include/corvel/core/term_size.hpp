#pragma once

// A terminal's size in character cells. One type from the PTY to the grid, so a height can
// never be passed where a width is expected.

#include <cstdint>
#include <string_view>

namespace corvel::core {

struct TermSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;

  // No cells at all. A resize to such a size is refused before any PTY is touched.
  bool empty() const { return rows == 0 || cols == 0; }

  friend bool operator==(const TermSize&, const TermSize&) = default;
};

// The refusal of an empty size, word for word the same from the daemon and the application.
inline constexpr std::string_view kEmptyTermSizeError = "terminal dimensions must be at least 1x1";

}  // namespace corvel::core
