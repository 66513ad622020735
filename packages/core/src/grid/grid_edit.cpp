// Erasing, inserting, deleting, scrolling, resizing and taking diffs.

#include <corvel/core/grid.hpp>

#include "grid/cell_store.hpp"
#include "grid/grid_internal.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

namespace corvel::core {

using detail::clamp_size;
using detail::kMaxScrollbackCells;

// --- blanking and wide pairs -----------------------------------------------------------

void Grid::blank_slot(std::uint32_t slot) {
  Cell* row = slot_cells(slot);
  const std::size_t n = slot_extent_[slot];
  for (std::size_t i = slot_low_[slot]; i < n; ++i) row[i] = kBlankCell;
  slot_extent_[slot] = 0;
  slot_low_[slot] = 0;
  slot_wide_[slot] = 0;
}

void Grid::blank_range(std::uint16_t r, std::size_t from, std::size_t to) {
  if (r >= rows_ || from >= to) return;
  to = std::min<std::size_t>(to, cols_);
  if (from >= to) return;
  const std::uint32_t slot = slot_of(r);
  Cell* row = slot_cells(slot);
  // A wide character cut by either end of the range goes whole; inside the range every cell
  // is blanked anyway, so only the two ends need looking at.
  if (slot_wide_[slot]) {
    if ((row[from].attrs & kAttrWideCont) && from > 0) --from;
    if ((row[to - 1].attrs & kAttrWideLead) && to < cols_) ++to;
  }
  const std::size_t extent = slot_extent_[slot];
  const std::size_t low = slot_low_[slot];
  if (from <= low && to >= extent) {
    blank_slot(slot);
    return;
  }
  const std::size_t a = std::max(from, low);
  const std::size_t b = std::min(to, extent);
  if (a < b) std::fill(row + a, row + b, kBlankCell);
  if (to >= extent) {
    slot_extent_[slot] = std::uint16_t(from);
  } else if (from <= low && to > low) {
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
      if (i + 1 >= cols_ || !(row[i + 1].attrs & kAttrWideCont)) {
        row[i] = kBlankCell;
      } else {
        any = true;
      }
    } else if (row[i].attrs & kAttrWideCont) {
      if (i == 0 || !(row[i - 1].attrs & kAttrWideLead)) row[i] = kBlankCell;
    }
  }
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
      blank_range(r, 0, std::min<std::size_t>(c, cols_ - 1u) + 1);
    } else if (mode == 2) {
      blank_range(r, 0, cols_);
    }
  }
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
    const std::size_t keep = std::min(extent, cols_ - k) - c;  // cells that stay on the row
    std::memmove(static_cast<void*>(row + c + k), row + c, keep * sizeof(Cell));
    std::fill(row + c, row + c + k, kBlankCell);
    // Cells past the old extent that the shift did not cover were blank already.
    slot_extent_[slot] = std::uint16_t(std::min<std::size_t>(cols_, extent + k));
  }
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
    const std::size_t moved = extent > c + k ? extent - (c + k) : 0;
    std::memmove(static_cast<void*>(row + c), row + c + k, moved * sizeof(Cell));
    std::fill(row + c + moved, row + extent, kBlankCell);
    slot_extent_[slot] = std::uint16_t(c + moved);
    if (c < slot_low_[slot]) slot_low_[slot] = std::uint16_t(c);
    if (slot_extent_[slot] <= slot_low_[slot]) {
      slot_extent_[slot] = 0;
      slot_low_[slot] = 0;
      slot_wide_[slot] = 0;
    }
  }
  repair_wide_pairs(cursor_row_);
  mark_dirty(cursor_row_);
}

void Grid::insert_lines(std::uint16_t count) {
  pending_wrap_ = false;
  if (rows_ == 0) return;
  const std::size_t cr = cursor_row_;
  const std::size_t k = std::min<std::size_t>(rows_ - cr, count);
  // Unroll the ring so the row order is plain, then move indices only.
  std::rotate(row_slot_.begin(), row_slot_.begin() + top_, row_slot_.end());
  top_ = 0;
  std::rotate(row_slot_.begin() + std::ptrdiff_t(cr), row_slot_.end() - std::ptrdiff_t(k), row_slot_.end());
  for (std::size_t i = cr; i < cr + k; ++i) blank_slot(row_slot_[i]);
  for (std::size_t i = cr; i < rows_; ++i) slot_dirty_[row_slot_[i]] = 1;
}

void Grid::delete_lines(std::uint16_t count) {
  pending_wrap_ = false;
  if (rows_ == 0) return;
  const std::size_t cr = cursor_row_;
  const std::size_t k = std::min<std::size_t>(rows_ - cr, count);
  std::rotate(row_slot_.begin(), row_slot_.begin() + top_, row_slot_.end());
  top_ = 0;
  std::rotate(row_slot_.begin() + std::ptrdiff_t(cr), row_slot_.begin() + std::ptrdiff_t(cr + k), row_slot_.end());
  for (std::size_t i = rows_ - k; i < rows_; ++i) blank_slot(row_slot_[i]);
  for (std::size_t i = cr; i < rows_; ++i) slot_dirty_[row_slot_[i]] = 1;
}

// --- scrolling -------------------------------------------------------------------------

// `scrolled_rows` is 32-bit and accumulates between two diffs: it saturates rather than wrap.
void Grid::add_scrolled(std::int64_t delta) {
  const std::int64_t v = std::int64_t(scrolled_rows_) + delta;
  scrolled_rows_ = std::int32_t(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max()));
}

void Grid::scroll_up_one() {
  if (rows_ == 0) return;
  const std::uint32_t slot = row_slot_[top_];
  sb_push_row(slot);
  blank_slot(slot);
  // The old top's slot becomes the new bottom row: its mark goes, every other mark moves up
  // with its row, since marks belong to slots, not to positions. After a scroll down in the
  // same diff the bottom row may have been discarded and come back blank, which the net
  // count does not tell a consumer, so then the new bottom row is sent too.
  slot_dirty_[slot] = scrolled_down_ ? 1 : 0;
  top_ = top_ + 1 == rows_ ? 0 : top_ + 1;
  total_scrolled_ += 1;
  add_scrolled(1);
}

// A scroll of at least the screen height pushes the screen once and the rest as one run of
// blank rows, so its cost follows the screen, not the count.
void Grid::scroll_up(std::uint64_t count) {
  if (rows_ == 0 || count == 0) return;
  if (count < rows_) {
    for (std::uint64_t i = 0; i < count; ++i) scroll_up_one();
    return;
  }
  for (std::uint32_t i = 0; i < rows_; ++i) {
    sb_push_row(slot_of(std::uint16_t(i)));
  }
  sb_push_blank(cols_, count - rows_);
  for (std::uint32_t s = 0; s < rows_; ++s) {
    blank_slot(s);
    slot_dirty_[s] = scrolled_down_ ? 1 : 0;
  }
  total_scrolled_ += count;
  add_scrolled(std::int64_t(count));
}

// The blank rows a scroll down inserts are marked dirty: a consumer that shifts its copy by
// the diff's net `scrolled_rows` cannot know them otherwise (a scroll up in the same diff
// would cancel the count out).
void Grid::scroll_down(std::uint64_t count) {
  if (rows_ == 0 || count == 0) return;
  scrolled_down_ = true;
  if (count >= rows_) {
    for (std::uint32_t s = 0; s < rows_; ++s) {
      blank_slot(s);
      slot_dirty_[s] = 1;
    }
  } else {
    for (std::uint64_t i = 0; i < count; ++i) {
      top_ = top_ == 0 ? rows_ - 1u : top_ - 1u;
      const std::uint32_t slot = row_slot_[top_];  // the old bottom row, now the top
      blank_slot(slot);
      slot_dirty_[slot] = 1;
    }
  }
  add_scrolled(-std::int64_t(count));
}

// --- pending scrollback ----------------------------------------------------------------

namespace {
constexpr std::size_t kBlockWords = 65536;  // words per block; a wider row gets a block of its own size
}

// The entry is filled in place by the caller; building it on the stack and copying it made
// the copy wait on the stores of its fields.
Grid::SbEntry& Grid::sb_new_entry() {
  if (sb_entries_size_ == sb_entries_.size()) {
    // Grow the ring, oldest first again; power-of-two capacity, so positions wrap with a mask.
    const std::size_t cap = std::max<std::size_t>(64, sb_entries_.size() * 2);
    std::vector<SbEntry> grown;
    grown.reserve(cap);
    for (std::size_t i = 0; i < sb_entries_size_; ++i) grown.push_back(sb_entries_[(sb_entries_head_ + i) & sb_entries_mask_]);
    grown.resize(cap);
    sb_entries_ = std::move(grown);
    sb_entries_mask_ = cap - 1;
    sb_entries_head_ = 0;
  }
  return sb_entries_[(sb_entries_head_ + sb_entries_size_) & sb_entries_mask_];
}

void Grid::sb_commit(std::uint32_t count, std::uint16_t width) {
  ++sb_entries_size_;
  sb_rows_ += count;
  sb_width_cells_ += std::size_t(count) * width;
  sb_trim();
}

// Rows that scroll off are kept until the next diff in a compact form: runs of cells that
// share colours and attributes as one header (fg, bg, attrs | length << 16) followed by the
// run's characters, one 32-bit word each. Plain text shrinks to a quarter of its cells, which
// is what decides the speed of fast scrolling output.
namespace {

inline std::uint32_t color_word(CellColor c) {
  return std::uint32_t(c.tag) | (std::uint32_t(c.v0) << 8) | (std::uint32_t(c.v1) << 16) | (std::uint32_t(c.v2) << 24);
}
inline CellColor word_color(std::uint32_t w) {
  return CellColor{std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(w >> 16), std::uint8_t(w >> 24)};
}
}  // namespace

void Grid::sb_push_row(std::uint32_t slot) {
  const std::uint16_t lead = slot_low_[slot];
  const std::uint32_t len = slot_extent_[slot] > lead ? slot_extent_[slot] - lead : 0;
  const Cell* row = slot_cells(slot) + lead;
  const std::uint16_t width = cols_;
  const std::size_t worst = std::size_t(len) * 4;  // every cell a run of its own
  if (len != 0 && (sb_blocks_.empty() || sb_block_fill_ + worst > sb_blocks_.back().size())) {
    if (!sb_spare_blocks_.empty() && sb_spare_blocks_.back().size() >= worst) {
      sb_blocks_.push_back(std::move(sb_spare_blocks_.back()));
      sb_spare_blocks_.pop_back();
    } else {
      sb_blocks_.emplace_back(std::max<std::size_t>(kBlockWords, worst));
    }
    sb_block_fill_ = 0;
  }
  const std::uint64_t block = sb_first_block_ + (sb_blocks_.empty() ? 0 : sb_blocks_.size() - 1);
  std::uint32_t words = 0;
  if (len != 0) {
    std::uint32_t* out = sb_blocks_.back().data() + sb_block_fill_;
    std::uint32_t i = 0;
    while (i < len) {
      const Cell& style = row[i];
      std::uint32_t j = i + 1;
      while (j < len && cells::same_style(row[j], style)) ++j;
      out[words++] = color_word(style.fg);
      out[words++] = color_word(style.bg);
      out[words++] = std::uint32_t(style.attrs) | ((j - i) << 16);
      for (; i < j; ++i) out[words++] = std::uint32_t(row[i].ch);
    }
  }
  SbEntry& e = sb_new_entry();
  e.block = block;
  e.offset = std::uint32_t(sb_block_fill_);
  e.len = words;
  e.count = 1;
  e.lead = lead;
  e.width = width;
  sb_block_fill_ += words;
  sb_commit(1, width);
}

void Grid::sb_push_blank(std::uint16_t width, std::uint64_t count) {
  if (count == 0) return;
  // Rows beyond what can be kept would be trimmed at once; don't count them in.
  count = std::min<std::uint64_t>(count, kMaxScrollbackRows);
  if (width != 0) count = std::min<std::uint64_t>(count, std::max<std::size_t>(1, kMaxScrollbackCells / width));
  const std::uint64_t block = sb_first_block_ + (sb_blocks_.empty() ? 0 : sb_blocks_.size() - 1);
  SbEntry& e = sb_new_entry();
  e = SbEntry{block, 0, 0, std::uint32_t(count), 0, width};
  sb_commit(std::uint32_t(count), width);
}

// Keeps the newest rows: at most kMaxScrollbackRows rows and kMaxScrollbackCells cells
// between two diffs. The counters (`total_scrolled`, `scrolled_rows`) still count every row.
void Grid::sb_trim() {
  // Worked on in locals: the compiler otherwise reloads the two counters as one vector right
  // after storing them one by one, and stalls on every scrolled row.
  std::size_t rows = sb_rows_;
  std::size_t cells = sb_width_cells_;
  auto over = [&] { return rows > kMaxScrollbackRows || (cells > kMaxScrollbackCells && rows > 1); };
  if (!over()) return;
  bool dropped = false;
  std::size_t head = sb_entries_head_;
  const std::size_t mask = sb_entries_mask_;
  while (over()) {
    SbEntry& e = sb_entries_[head];
    std::uint64_t drop = 1;
    if (e.count > 1) {
      std::uint64_t need = rows > kMaxScrollbackRows ? rows - kMaxScrollbackRows : 0;
      if (cells > kMaxScrollbackCells && e.width != 0)
        need = std::max<std::uint64_t>(need, (cells - kMaxScrollbackCells + e.width - 1) / e.width);
      drop = std::clamp<std::uint64_t>(need, 1, e.count);
    }
    rows -= drop;
    cells -= std::size_t(drop) * e.width;
    e.count -= std::uint32_t(drop);
    if (e.count == 0) {
      head = (head + 1) & mask;
      --sb_entries_size_;
      dropped = true;
    }
  }
  sb_entries_head_ = head;
  sb_rows_ = rows;
  sb_width_cells_ = cells;
  if (!dropped) return;
  // Recycle the blocks that no entry points into any more; entries' blocks never decrease.
  const std::uint64_t oldest = sb_entries_size_ != 0 ? sb_entries_[sb_entries_head_].block
                                                     : sb_first_block_ + sb_blocks_.size() - 1;
  while (sb_first_block_ < oldest && sb_blocks_.size() > 1) {
    if (sb_spare_blocks_.size() < 2) sb_spare_blocks_.push_back(std::move(sb_blocks_.front()));
    sb_blocks_.pop_front();
    ++sb_first_block_;
  }
}

void Grid::sb_clear() {
  while (!sb_blocks_.empty()) {
    if (sb_spare_blocks_.size() < 1) sb_spare_blocks_.push_back(std::move(sb_blocks_.front()));
    sb_blocks_.pop_front();
    ++sb_first_block_;
  }
  sb_block_fill_ = 0;
  sb_entries_head_ = 0;
  sb_entries_size_ = 0;
  // Don't keep the ring of one huge burst for the rest of the session.
  if (sb_entries_.size() > 1024) {
    std::vector<SbEntry>().swap(sb_entries_);
    sb_entries_mask_ = 0;
  }
  sb_rows_ = 0;
  sb_width_cells_ = 0;
}

// --- resize ----------------------------------------------------------------------------

void Grid::resize(std::uint16_t new_rows, std::uint16_t new_cols) {
  auto [nr, nc] = clamp_size(new_rows, new_cols);
  if (nr == rows_ && nc == cols_) return;
  pending_wrap_ = false;
  std::vector<Cell> cells(std::size_t(nr) * nc, kBlankCell);
  std::vector<std::uint16_t> extent(nr, 0);
  std::vector<std::uint16_t> low(nr, 0);
  std::vector<std::uint8_t> wide(nr, 0);
  const std::uint32_t keep = std::min(rows_, nr);
  for (std::uint32_t i = 0; i < keep; ++i) {
    const std::uint32_t slot = slot_of(std::uint16_t(i));
    const std::size_t n = std::min<std::size_t>(slot_extent_[slot], nc);
    std::copy(slot_cells(slot), slot_cells(slot) + n, cells.begin() + std::ptrdiff_t(std::size_t(i) * nc));
    if (n > slot_low_[slot]) {
      extent[i] = std::uint16_t(n);
      low[i] = slot_low_[slot];
      wide[i] = slot_wide_[slot];
    }
  }
  cells_ = std::move(cells);
  slot_extent_ = std::move(extent);
  slot_low_ = std::move(low);
  slot_wide_ = std::move(wide);
  rows_ = nr;
  cols_ = nc;
  row_slot_.resize(nr);
  for (std::uint32_t i = 0; i < nr; ++i) row_slot_[i] = i;
  top_ = 0;
  slot_dirty_.assign(nr, 1);
  for (std::uint32_t i = 0; i < keep; ++i) repair_wide_pairs(std::uint16_t(i));
  cursor_row_ = nr == 0 ? 0 : std::min<std::uint16_t>(cursor_row_, std::uint16_t(nr - 1));
  cursor_col_ = nc == 0 ? 0 : std::min<std::uint16_t>(cursor_col_, std::uint16_t(nc - 1));
}

// --- diffs -----------------------------------------------------------------------------

GridDiff Grid::take_diff() {
  GridDiff d;
  seq_ += 1;
  d.seq = seq_;
  for (std::uint32_t r = 0; r < rows_; ++r) {
    const std::uint32_t slot = slot_of(std::uint16_t(r));
    if (!slot_dirty_[slot]) continue;
    slot_dirty_[slot] = 0;
    const Cell* row = slot_cells(slot);
    d.rows.push_back(RowDiff{r, std::vector<Cell>(row, row + cols_)});
  }
  d.scrollback_appended.reserve(sb_rows_);
  for (std::size_t i = 0; i < sb_entries_size_; ++i) {
    const SbEntry& e = sb_entries_[(sb_entries_head_ + i) & sb_entries_mask_];
    for (std::uint64_t k = 0; k < e.count; ++k) {
      std::vector<Cell> row(e.width, kBlankCell);
      const std::uint32_t* in = sb_blocks_.empty() ? nullptr : sb_blocks_[e.block - sb_first_block_].data() + e.offset;
      std::size_t col = e.lead;
      for (std::uint32_t w = 0; w < e.len;) {
        const CellColor fg = word_color(in[w]);
        const CellColor bg = word_color(in[w + 1]);
        const std::uint16_t attrs = std::uint16_t(in[w + 2] & 0xFFFF);
        const std::uint32_t run = in[w + 2] >> 16;
        w += 3;
        for (std::uint32_t k = 0; k < run; ++k) row[col++] = Cell{char32_t(in[w++]), fg, bg, attrs};
      }
      d.scrollback_appended.push_back(std::move(row));
    }
  }
  sb_clear();
  d.cursor = cursor();
  d.size = {rows_, cols_};
  if (title_changed_) d.title = title_;
  d.snapshot = false;
  d.scrolled_rows = scrolled_rows_;
  scrolled_rows_ = 0;
  scrolled_down_ = false;
  title_changed_ = false;
  return d;
}

}  // namespace corvel::core
