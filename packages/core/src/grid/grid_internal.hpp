#pragma once

#include <corvel/core/grid.hpp>

#include <utility>

namespace corvel::core::detail {

// Caps a requested size to `Grid::kMaxCells` cells by giving it fewer rows: a 65535 x 65535
// request would otherwise need ~68 GB. The columns stay, since every line cut short would be
// garbled; the PTY keeps the size it was asked for, so output meant for rows beyond the cap
// lands on the last row.
inline std::pair<std::uint16_t, std::uint16_t> clamp_size(std::uint16_t rows, std::uint16_t cols) {
  if (cols != 0 && std::size_t(rows) * cols > Grid::kMaxCells) rows = std::uint16_t(Grid::kMaxCells / cols);
  return {rows, cols};
}

inline constexpr std::size_t kMaxScrollbackCells = Grid::kMaxScrollbackCells;

}  // namespace corvel::core::detail
