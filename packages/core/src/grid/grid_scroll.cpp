// Scrolling and the rows that scroll off until the next diff.
//
// The screen's slots form a ring of `rows` visible positions followed by as many positions as
// one diff may carry in scrollback rows of this width. Scrolling up moves the top index: the
// row that leaves the screen stays where it is as a pending scrollback row, and the vacated
// position at the bottom, the oldest pending row or a free one, is blanked over its written
// span only. A scroll therefore costs what the new bottom row held, never a copy of the row
// that left. Only a resize, which rebuilds the ring, moves pending rows into the compact
// store.

#include <corvel/core/grid.hpp>

#include "grid/cell_store.hpp"
#include "grid/grid_inline.hpp"
#include "grid/grid_internal.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

namespace corvel::core {

using detail::kMaxScrollbackCells;

std::uint32_t Grid::ring_pos(std::uint32_t pos, std::int64_t delta) const {
  const std::int64_t n = ring_size_;
  std::int64_t p = (std::int64_t(pos) + delta) % n;
  if (p < 0) p += n;
  return std::uint32_t(p);
}

// Lays the ring out plainly: pending rows at [0, P), the screen at [P, P + rows).
void Grid::unroll() {
  const std::uint32_t first = ring_pos(top_, -std::int64_t(ring_pending_));
  std::rotate(row_slot_.begin(), row_slot_.begin() + first, row_slot_.end());
  top_ = ring_pending_;
}

// --- inserting and deleting lines ---------------------------------------------------------

void Grid::insert_lines(std::uint16_t count) {
  shift_lines(count, true);
}
void Grid::delete_lines(std::uint16_t count) {
  shift_lines(count, false);
}

// k blank rows in at the cursor row (the bottom ones fall off), or k rows out there (blank
// ones come in at the bottom); the rows from the cursor down are marked dirty.
void Grid::shift_lines(std::uint16_t count, bool insert) {
  pending_wrap_ = false;
  if (rows_ == 0) return;
  const std::size_t cr = cursor_row_;
  const std::size_t k = std::min<std::size_t>(rows_ - cr, count);
  unroll();
  const auto screen = row_slot_.begin() + top_;
  const std::size_t middle = insert ? rows_ - k : cr + k;
  std::rotate(screen + std::ptrdiff_t(cr), screen + std::ptrdiff_t(middle), screen + rows_);
  const std::size_t blank_from = insert ? cr : rows_ - k;
  for (std::size_t i = blank_from; i < blank_from + k; ++i) blank_slot(screen[std::ptrdiff_t(i)]);
  for (std::size_t i = cr; i < rows_; ++i) slot_dirty_[screen[std::ptrdiff_t(i)]] = 1;
}

// --- scrolling -------------------------------------------------------------------------

// `scrolled_rows` is 32-bit and accumulates between two diffs: it saturates rather than wrap.
void Grid::add_scrolled(std::int64_t delta) {
  const std::int64_t v = std::int64_t(scrolled_rows_) + delta;
  scrolled_rows_ = std::int32_t(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Past the screen height plus what the ring keeps, further rows would only push blank rows
// through: the result is the same as stopping there, so the cost follows the screen.
void Grid::scroll_up(std::uint64_t count) {
  if (rows_ == 0 || count == 0) return;
  const std::uint64_t steps = std::min<std::uint64_t>(count, std::uint64_t(rows_) + ring_cap_);
  for (std::uint64_t i = 0; i < steps; ++i) ring_advance();
  total_scrolled_ += count;
  add_scrolled(std::int64_t(count));
  if (sb_entries_size_ != 0) sb_trim();
}

// The blank rows a scroll down inserts are marked dirty: a consumer that shifts its copy by
// the diff's net `scrolled_rows` cannot know them otherwise (a scroll up in the same diff
// would cancel the count out). The pending rows before the screen stay where they are.
void Grid::scroll_down(std::uint64_t count) {
  if (rows_ == 0 || count == 0) return;
  scrolled_down_ = true;
  const std::size_t k = std::min<std::uint64_t>(count, rows_);
  unroll();
  const auto screen = row_slot_.begin() + top_;
  std::rotate(screen, screen + std::ptrdiff_t(rows_ - k), screen + rows_);
  for (std::size_t i = 0; i < k; ++i) {
    blank_slot(screen[std::ptrdiff_t(i)]);
    slot_dirty_[screen[std::ptrdiff_t(i)]] = 1;
  }
  add_scrolled(-std::int64_t(count));
}

// Moves the ring's pending rows, oldest first, into the compact store.
void Grid::ring_spill() {
  for (std::uint32_t i = ring_pending_; i > 0; --i) {
    const std::uint32_t slot = row_slot_[ring_pos(top_, -std::int64_t(i))];
    --ring_pending_;  // counted once, in the store from here on
    sb_push_row(slot);
  }
}

// --- the compact store ----------------------------------------------------------------
// Rows that were pending in the ring when the ring had to be rebuilt (a resize) wait here,
// older than every row the ring holds.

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
    for (std::size_t i = 0; i < sb_entries_size_; ++i)
      grown.push_back(sb_entries_[(sb_entries_head_ + i) & sb_entries_mask_]);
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

// Keeps the newest rows: at most kMaxScrollbackRows rows and kMaxScrollbackCells cells
// between two diffs, the ring's pending rows (always the newest) included. The ring alone
// never holds more than that, so only the compact store's rows are ever dropped here. The
// counters (`total_scrolled`, `scrolled_rows`) still count every row.
void Grid::sb_trim() {
  if (sb_entries_size_ == 0) return;
  // Worked on in locals: the compiler otherwise reloads the two counters as one vector right
  // after storing them one by one, and stalls on every scrolled row.
  const std::size_t ring_rows = ring_pending_;
  const std::size_t ring_cells = std::size_t(ring_pending_) * cols_;
  std::size_t rows = sb_rows_ + ring_rows;
  std::size_t cells = sb_width_cells_ + ring_cells;
  auto over = [&] { return rows > kMaxScrollbackRows || (cells > kMaxScrollbackCells && rows > 1); };
  if (!over()) return;
  bool dropped = false;
  std::size_t head = sb_entries_head_;
  const std::size_t mask = sb_entries_mask_;
  while (sb_entries_size_ != 0 && over()) {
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
  sb_rows_ = rows - ring_rows;
  sb_width_cells_ = cells - ring_cells;
  if (!dropped) return;
  // Recycle the blocks that no entry points into any more; entries' blocks never decrease.
  const std::uint64_t oldest =
      sb_entries_size_ != 0 ? sb_entries_[sb_entries_head_].block : sb_first_block_ + sb_blocks_.size() - 1;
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
  d.scrollback_appended.reserve(sb_rows_ + ring_pending_);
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
  for (std::uint32_t i = ring_pending_; i > 0; --i) {
    const Cell* row = slot_cells(row_slot_[ring_pos(top_, -std::int64_t(i))]);
    d.scrollback_appended.emplace_back(row, row + cols_);
  }
  ring_pending_ = 0;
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
