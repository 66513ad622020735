#pragma once

// The grid's per-character and per-line steps, inline in every part of the grid: the
// printing and scrolling loops call them for each byte of plain output.

#include <corvel/core/grid.hpp>

#include "grid/cell_store.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace corvel::core {

inline std::uint32_t Grid::slot_of(std::uint16_t r) const {
  std::uint32_t i = top_ + r;
  if (i >= ring_size_) i -= ring_size_;
  return row_slot_[i];
}

inline void Grid::mark_dirty(std::uint16_t r) {
  if (r < rows_) slot_dirty_[slot_of(r)] = 1;
}

inline void Grid::blank_slot(std::uint32_t slot) {
  Cell* row = slot_cells(slot);
  const std::size_t low = slot_low_[slot];
  const std::size_t n = slot_extent_[slot];
  if (n > low) cells::fill_blank(row + low, n - low);
  slot_extent_[slot] = 0;
  slot_low_[slot] = 0;
  slot_wide_[slot] = 0;
}

// Cells [from, to) of the slot were written: widen the span that may hold non-blank cells.
inline void Grid::note_write(std::uint32_t slot, std::size_t from, std::size_t to) {
  if (slot_extent_[slot] == 0) {
    slot_low_[slot] = std::uint16_t(from);
    slot_extent_[slot] = std::uint16_t(to);
    return;
  }
  if (from < slot_low_[slot]) slot_low_[slot] = std::uint16_t(from);
  if (to > slot_extent_[slot]) slot_extent_[slot] = std::uint16_t(to);
}

// The cells [first, end) of the wide character that cell `i` is half of, or [i, i + 1) when
// it is half of none (a half whose other half would lie off the row counts as alone).
inline std::pair<std::size_t, std::size_t> Grid::wide_pair_at(const Cell* row, std::size_t i) const {
  if ((row[i].attrs & kAttrWideCont) && i > 0) return {i - 1, i + 1};
  if ((row[i].attrs & kAttrWideLead) && i + 1 < cols_) return {i, i + 2};
  return {i, i + 1};
}

// Cell `i` of a row that may hold wide characters is about to be overwritten: a wide
// character it is half of goes whole, so no lead is left without its spacer or the reverse.
inline void Grid::break_wide_pair(Cell* row, std::size_t i) const {
  if (!(row[i].attrs & (kAttrWideLead | kAttrWideCont))) return;
  const auto [first, end] = wide_pair_at(row, i);
  std::fill(row + first, row + end, kBlankCell);
}

// The top row becomes the newest pending row; the position below the screen becomes the new
// bottom row. When the ring is full that position holds the oldest pending row, which is the
// one the limits would drop.
inline void Grid::ring_advance() {
  const std::uint32_t old_top = row_slot_[top_];
  // Marks belong to slots, so every other mark moves up with its row; the one leaving goes.
  slot_dirty_[old_top] = 0;
  std::uint32_t below = top_ + rows_;
  if (below >= ring_size_) below -= ring_size_;
  const std::uint32_t slot = row_slot_[below];
  blank_slot(slot);
  // After a scroll down in the same diff the bottom row may have been discarded and come
  // back blank, which the net count does not tell a consumer, so then it is sent too.
  slot_dirty_[slot] = scrolled_down_ ? 1 : 0;
  top_ = top_ + 1 == ring_size_ ? 0 : top_ + 1;
  if (ring_pending_ < ring_cap_) ++ring_pending_;
}

inline void Grid::scroll_up_one() {
  if (rows_ == 0) return;
  ring_advance();
  total_scrolled_ += 1;
  if (scrolled_rows_ != std::numeric_limits<std::int32_t>::max()) ++scrolled_rows_;  // saturates
  if (sb_entries_size_ != 0) sb_trim();
}

inline void Grid::next_line() {
  if (cursor_row_ + 1u < rows_) {
    ++cursor_row_;
  } else {
    scroll_up_one();
  }
}

// The cursor after a character ending before column `next`: the deferred wrap at the margin.
inline void Grid::advance_cursor(std::size_t next) {
  if (next < cols_) {
    cursor_col_ = std::uint16_t(next);
  } else {
    cursor_col_ = std::uint16_t(cols_ - 1);
    pending_wrap_ = true;
  }
}

}  // namespace corvel::core
