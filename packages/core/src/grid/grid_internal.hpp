#pragma once

#include <corvel/core/grid.hpp>

#include <utility>

namespace corvel::core::detail {

inline std::pair<std::uint16_t, std::uint16_t> clamp_size(std::uint16_t rows, std::uint16_t cols) {
  return clamp_terminal_size(rows, cols);
}

inline constexpr std::size_t kMaxScrollbackCells = Grid::kMaxScrollbackCells;

}  // namespace corvel::core::detail
