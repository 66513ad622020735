/*
 * Passes the terminal size clamp and the scrollback cell limit to the grid sources.
 */
#pragma once

#include <corvel/core/grid.hpp>

namespace corvel::core::detail {

inline TermSize clamp_size(TermSize size) {
  return clamp_terminal_size(size);
}

inline constexpr std::size_t kMaxScrollbackCells = Grid::kMaxScrollbackCells;

}  // namespace corvel::core::detail
