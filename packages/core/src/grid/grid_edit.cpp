// Erasing, inserting and deleting characters, and resizing.

#include <corvel/core/grid.hpp>

#include "grid/cell_store.hpp"
#include "grid/grid_inline.hpp"
#include "grid/grid_internal.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

namespace corvel::core {

using detail::clamp_size;
using detail::kMaxScrollbackCells;

// --- blanking and wide pairs -----------------------------------------------------------

void Grid::blank_range(std::uint16_t r, std::size_t from, std::size_t to) {
  if (r >= rows_ || from >= to) return;
  // Clamping can empty the range (from 90 on 80 columns), hence the second test; past it, `from`
  // and `to - 1` are both real columns that wide_pair_at may read.
  to = std::min<std::size_t>(to, cols_);
  if (from >= to) return;
  const std::uint32_t slot = slot_of(r);
  Cell* row = slot_cells(slot);
  // A wide character cut by either end of the range goes whole; inside the range every cell
  // is blanked anyway, so only the two ends need looking at.
  if (slot_wide_[slot]) {
    from = wide_pair_at(row, from).first;
    to = wide_pair_at(row, to - 1).second;
  }
  const std::size_t extent = slot_extent_[slot];
  const std::size_t low = slot_low_[slot];
  // The range covers all that was written, so blank_slot also resets the span and the wide flag.
  if (from <= low && to >= extent) {
    blank_slot(slot);
    return;
  }
  // Cells outside [low, extent) are blank already, so only the overlap is filled.
  const std::size_t a = std::max(from, low);
  const std::size_t b = std::min(to, extent);
  if (a < b) std::fill(row + a, row + b, kBlankCell);
  if (to >= extent) {
    slot_extent_[slot] = std::uint16_t(from);
  } else if (from <= low && to > low) {
    // The written span loses its erased left end: with low 2 and extent 10, erasing [0, 5) leaves
    // low at 5. A hole in the middle changes neither bound, since a span may contain blank cells.
    slot_low_[slot] = std::uint16_t(to);
  }
}

void Grid::repair_wide_pairs(std::uint16_t r) {
  if (r >= rows_) return;
  const std::uint32_t slot = slot_of(r);
  if (!slot_wide_[slot]) return;
  Cell* row = slot_cells(slot);
  const std::size_t n = std::min<std::size_t>(slot_extent_[slot] + 1u, cols_);
  bool any = false;
  for (std::size_t i = slot_low_[slot]; i < n; ++i) {
    if (row[i].attrs & kAttrWideLead) {
      // The column test comes first so that a lead in the last column never reads past the row.
      if (i + 1 >= cols_ || !(row[i + 1].attrs & kAttrWideCont)) {
        row[i] = kBlankCell;
      } else {
        any = true;
      }
    } else if (row[i].attrs & kAttrWideCont) {
      // The cell to the left has been checked by now, so a lead still standing there is the other
      // half of this one.
      if (i == 0 || !(row[i - 1].attrs & kAttrWideLead)) row[i] = kBlankCell;
    }
  }
  // Cleared only when no whole pair is left, because later calls skip the row once the flag is 0.
  if (!any) slot_wide_[slot] = 0;
}

// --- erasing ---------------------------------------------------------------------------

void Grid::erase_in_line(std::uint8_t mode) {
  pending_wrap_ = false;
  if (rows_ == 0) return;
  const std::uint16_t r = cursor_row_;
  const std::size_t c = cursor_col_;
  if (cols_ != 0) {
    if (mode == 0) {
      blank_range(r, c, cols_);
    } else if (mode == 1) {
      // The cursor's own cell is erased too: column 4 gives [0, 5).
      blank_range(r, 0, std::min<std::size_t>(c, cols_ - 1u) + 1);
    } else if (mode == 2) {
      blank_range(r, 0, cols_);
    }
  }
  // Marked whatever the mode, so an unknown mode changes no cell but still sends the row in the
  // next diff.
  mark_dirty(r);
}

void Grid::erase_in_display(std::uint8_t mode) {
  pending_wrap_ = false;
  if (rows_ == 0) return;
  const std::uint16_t r = cursor_row_;
  const std::size_t c = cursor_col_;
  if (mode == 0) {
    if (cols_ != 0) blank_range(r, c, cols_);
    for (std::uint32_t i = r; i < rows_; ++i) {
      if (i > r) blank_slot(slot_of(std::uint16_t(i)));
      mark_dirty(std::uint16_t(i));
    }
  } else if (mode == 1) {
    for (std::uint32_t i = 0; i < r; ++i) {
      blank_slot(slot_of(std::uint16_t(i)));
      mark_dirty(std::uint16_t(i));
    }
    if (cols_ != 0) blank_range(r, 0, std::min<std::size_t>(c, cols_ - 1u) + 1);
    mark_dirty(r);
  } else if (mode == 2 || mode == 3) {
    // Both modes blank screen rows only; pending scrollback rows stay for the next diff.
    for (std::uint32_t i = 0; i < rows_; ++i) {
      blank_slot(slot_of(std::uint16_t(i)));
      mark_dirty(std::uint16_t(i));
    }
  }
}

// --- inserting and deleting ------------------------------------------------------------

void Grid::insert_chars(std::uint16_t count) {
  pending_wrap_ = false;
  if (rows_ == 0 || cursor_col_ >= cols_) return;
  const std::size_t c = cursor_col_;
  const std::size_t k = std::min<std::size_t>(cols_ - c, count);
  const std::uint32_t slot = slot_of(cursor_row_);
  Cell* row = slot_cells(slot);
  const std::size_t extent = slot_extent_[slot];
  if (extent > c) {
    // With 10 columns, cursor 3, k 2 and extent 9, keep is 5: cells 3 to 7 move to 5 to 9 and cell
    // 8 falls off the row.
    const std::size_t keep = std::min(extent, cols_ - k) - c;  // cells that stay on the row
    std::memmove(static_cast<void*>(row + c + k), row + c, keep * sizeof(Cell));
    std::fill(row + c, row + c + k, kBlankCell);
    // Cells past the old extent that the shift did not cover were blank already.
    slot_extent_[slot] = std::uint16_t(std::min<std::size_t>(cols_, extent + k));
  }
  // The shift may have split a pair at the cursor or pushed a spacer off the right margin, leaving
  // its lead alone.
  repair_wide_pairs(cursor_row_);
  mark_dirty(cursor_row_);
}

void Grid::delete_chars(std::uint16_t count) {
  pending_wrap_ = false;
  if (rows_ == 0 || cursor_col_ >= cols_) return;
  const std::size_t c = cursor_col_;
  const std::size_t k = std::min<std::size_t>(cols_ - c, count);
  const std::uint32_t slot = slot_of(cursor_row_);
  Cell* row = slot_cells(slot);
  const std::size_t extent = slot_extent_[slot];
  if (extent > c) {
    // Cursor 3, k 2 and extent 9 give 4: cells 5 to 8 move to 3 to 6, cells 7 and 8 are blanked
    // and the extent becomes 7. It is 0 when the deletion reaches the extent.
    const std::size_t moved = extent > c + k ? extent - (c + k) : 0;
    std::memmove(static_cast<void*>(row + c), row + c + k, moved * sizeof(Cell));
    std::fill(row + c + moved, row + extent, kBlankCell);
    slot_extent_[slot] = std::uint16_t(c + moved);
    // Cells may have moved left of the old low bound, though never past the cursor.
    if (c < slot_low_[slot]) slot_low_[slot] = std::uint16_t(c);
    // Nothing written remains, so the slot returns to the state blank_slot leaves; note_write
    // recognises an empty slot by extent 0.
    if (slot_extent_[slot] <= slot_low_[slot]) {
      slot_extent_[slot] = 0;
      slot_low_[slot] = 0;
      slot_wide_[slot] = 0;
    }
  }
  repair_wide_pairs(cursor_row_);
  mark_dirty(cursor_row_);
}

// --- resize ----------------------------------------------------------------------------

void Grid::resize(TermSize size) {
  auto [nr, nc] = clamp_size(size);
  if (nr == rows_ && nc == cols_) return;
  pending_wrap_ = false;
  // The ring is rebuilt for the new width: its pending rows keep their old width in the
  // compact store.
  ring_spill();
  const std::uint32_t keep = std::min(rows_, nr);
  std::vector<Cell> old_cells = std::move(cells_);
  std::vector<std::uint32_t> old_slots(keep);
  std::vector<std::uint16_t> old_extent = std::move(slot_extent_);
  std::vector<std::uint16_t> old_low = std::move(slot_low_);
  std::vector<std::uint8_t> old_wide = std::move(slot_wide_);
  // Must run before build_ring, while slot_of still maps rows through the old ring.
  for (std::uint32_t i = 0; i < keep; ++i) old_slots[i] = slot_of(std::uint16_t(i));
  const std::size_t old_cols = cols_;
  build_ring({nr, nc});
  for (std::uint32_t i = 0; i < keep; ++i) {
    const std::uint32_t slot = old_slots[i];
    const std::size_t n = std::min<std::size_t>(old_extent[slot], nc);
    // Old cells are found with the old width as stride, new ones with `nc`.
    const Cell* from = old_cells.data() + std::size_t(slot) * old_cols;
    std::copy(from, from + n, cells_.begin() + std::ptrdiff_t(std::size_t(i) * nc));
    // Otherwise only blank cells were kept: a span of [20, 30) cut to 10 columns gives n 10, below
    // low.
    if (n > old_low[slot]) {
      slot_extent_[i] = std::uint16_t(n);
      slot_low_[i] = old_low[slot];
      slot_wide_[i] = old_wide[slot];
    }
  }
  // A narrower row can end in a lead whose spacer was cut off.
  for (std::uint32_t i = 0; i < keep; ++i) repair_wide_pairs(std::uint16_t(i));
  // Zero is handled apart because `nr - 1` would wrap to 65535 in the cast.
  cursor_row_ = nr == 0 ? 0 : std::min<std::uint16_t>(cursor_row_, std::uint16_t(nr - 1));
  cursor_col_ = nc == 0 ? 0 : std::min<std::uint16_t>(cursor_col_, std::uint16_t(nc - 1));
}

}  // namespace corvel::core
