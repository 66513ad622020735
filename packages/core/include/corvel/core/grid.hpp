#pragma once

// The screen grid: one session's visible screen, fed `TermOp`s, asked for `GridDiff`s.
//
// One screen, no scroll margins, tab stops every 8 columns, autowrap with a deferred wrap at
// the right margin, double-width characters as a WideLead / WideCont pair of cells.

#include <corvel/core/records.hpp>
#include <corvel/core/term_op.hpp>
#include <corvel/core/term_size.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::core {

// Cell attribute bits.
inline constexpr std::uint16_t kAttrBold = 0x0001;
inline constexpr std::uint16_t kAttrDim = 0x0002;
inline constexpr std::uint16_t kAttrItalic = 0x0004;
inline constexpr std::uint16_t kAttrUnderline = 0x0008;
inline constexpr std::uint16_t kAttrBlink = 0x0010;
inline constexpr std::uint16_t kAttrInverse = 0x0020;
inline constexpr std::uint16_t kAttrHidden = 0x0040;
inline constexpr std::uint16_t kAttrStrikethrough = 0x0080;
inline constexpr std::uint16_t kAttrWideLead = 0x0100;
inline constexpr std::uint16_t kAttrWideCont = 0x0200;

inline constexpr Cell kBlankCell{};

// Column width of one character as the grid uses it: 0, 1 or 2.
int char_width(char32_t ch);

// The size a terminal really gets for a requested one: at most `Grid::kMaxCells` cells, by
// giving it fewer rows (a line cut short would be garbled). Zero sizes pass unchanged. Both
// the PTY and the grid take their size through this, so they always agree.
TermSize clamp_terminal_size(TermSize size);

class Grid {
 public:
  // The largest screen, in cells, whose full-screen diff always fits one daemon frame
  // (16 MiB) beside the most scrollback a diff carries, even when every cell has a true-colour
  // foreground and background, every attribute and an escaped character (about 115 bytes of
  // JSON): a larger diff would be built and then dropped whole. A larger requested size keeps
  // its columns and gets as many rows as fit; the PTY is given the same size, so the shell
  // draws for the screen that exists (see `clamp_terminal_size`).
  static constexpr std::size_t kMaxCells = 110'000;
  // Rows kept for `scrollback_appended` between two diffs: the newest ones win.
  static constexpr std::size_t kMaxScrollbackRows = 10'000;
  // ...and at most this many cells, so that every diff fits one daemon frame (16 MiB; a
  // cell's JSON is at most about 110 bytes): a diff too large for a frame would be dropped
  // whole, visible rows and cursor included. The page reads scrollback rows only from
  // snapshot diffs, which the core never makes, so a burst of output loses nothing it draws
  // (it draws from pty_data); the bound also keeps what one diff costs small.
  static constexpr std::size_t kMaxScrollbackCells = 16'384;
  static constexpr std::size_t max_scrollback_rows(std::uint16_t cols) {
    if (cols == 0) return kMaxScrollbackRows;
    std::size_t by_cells = kMaxScrollbackCells / cols;
    return by_cells == 0 ? 1 : (by_cells < kMaxScrollbackRows ? by_cells : kMaxScrollbackRows);
  }

  // Grid::new. Every row starts dirty, so the first diff carries the whole screen.
  explicit Grid(TermSize size);

  Grid(const Grid&) = default;
  Grid(Grid&&) noexcept = default;
  Grid& operator=(const Grid&) = default;
  Grid& operator=(Grid&&) noexcept = default;

  void apply(const TermOp& op);
  // Same result as one `Print` per byte; every byte must be printable ASCII (0x20..0x7E).
  void apply_print_run(std::string_view ascii);
  // Same result as apply(op::Print{ch}).
  void apply_print(char32_t ch) { print(ch); }
  // Same result as the ops of the ground-state text at the start of `bytes`, taken as
  // `OpSink::on_text` takes it; returns the bytes taken.
  std::size_t apply_text(std::span<const std::uint8_t> bytes);
  // Same results as apply(op::Sgr{params}), apply(m), apply(op::EraseInLine{mode}) and
  // apply(op::EraseInDisplay{mode}).
  void apply_sgr(std::span<const std::uint16_t> params);
  void apply_cursor_move(const op::CursorMove& m) { move_cursor(m); }
  void apply_erase_in_line(std::uint8_t mode) { erase_in_line(mode); }
  void apply_erase_in_display(std::uint8_t mode) { erase_in_display(mode); }
  void resize(TermSize size);
  // Returns the changes since the previous diff and resets the per-diff state.
  GridDiff take_diff();

  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }
  TermSize size() const { return {rows_, cols_}; }
  std::uint16_t cursor_row() const { return cursor_row_; }
  std::uint16_t cursor_col() const { return cursor_col_; }
  bool pending_wrap() const { return pending_wrap_; }
  bool cursor_visible() const { return cursor_visible_; }
  CursorStyle cursor_shape() const { return cursor_shape_; }
  CursorState cursor() const { return {cursor_row_, cursor_col_, cursor_visible_, cursor_shape_}; }
  // Rows scrolled off the top since the grid was made; never reset.
  std::uint64_t total_scrolled() const { return total_scrolled_; }
  // The absolute line of the cursor, as command blocks count lines.
  std::uint64_t absolute_cursor_row() const { return total_scrolled_ + cursor_row_; }
  std::int32_t scrolled_rows() const { return scrolled_rows_; }
  std::uint64_t seq() const { return seq_; }
  const std::optional<std::string>& title() const { return title_; }
  CellColor pen_fg() const { return pen_fg_; }
  CellColor pen_bg() const { return pen_bg_; }
  std::uint16_t pen_attrs() const { return pen_attrs_; }
  // Rows waiting in `scrollback_appended` for the next diff.
  std::size_t scrollback_pending() const { return sb_rows_ + ring_pending_; }

  // One visible row (top row 0), `cols()` cells; empty for a row that does not exist.
  std::span<const Cell> row(std::uint16_t r) const;
  bool is_dirty(std::uint16_t r) const;

 private:
  struct SavedCursor {
    std::uint16_t row, col;
    CellColor fg, bg;
    std::uint16_t attrs;
  };
  // A run of rows in the pending scrollback: `count` copies of one stored row (count > 1 only
  // for blank rows), each `width` cells wide; the cells from column `lead` on are stored as
  // `len` words in block `block` at `offset` (the rest are blank).
  struct SbEntry {
    std::uint64_t block;
    std::uint32_t offset;
    std::uint32_t len;
    std::uint32_t count;  // at most kMaxScrollbackRows
    std::uint16_t lead;   // blank cells before the stored ones
    std::uint16_t width;
  };

  Cell* slot_cells(std::uint32_t slot) { return cells_.data() + std::size_t(slot) * cols_; }
  const Cell* slot_cells(std::uint32_t slot) const { return cells_.data() + std::size_t(slot) * cols_; }
  std::uint32_t slot_of(std::uint16_t r) const;
  void mark_dirty(std::uint16_t r);

  void print(char32_t ch);
  void next_line();
  void scroll_up_one();
  void scroll_up(std::uint64_t count);
  void scroll_down(std::uint64_t count);
  void blank_slot(std::uint32_t slot);
  void note_write(std::uint32_t slot, std::size_t from, std::size_t to);
  void blank_range(std::uint16_t r, std::size_t from, std::size_t to);
  void repair_wide_pairs(std::uint16_t r);
  std::pair<std::size_t, std::size_t> wide_pair_at(const Cell* row, std::size_t i) const;
  void break_wide_pair(Cell* row, std::size_t i) const;
  void restore_saved_cursor();
  void save_cursor();
  void set_cursor_style(std::uint32_t shape);
  void tab();
  void erase_chars(std::uint16_t count);
  void print_ascii(const std::uint8_t* p, std::size_t n);
  void advance_cursor(std::size_t next);
  void text_ascii(const std::uint8_t* p, std::size_t n);
  void text_char(char32_t ch);
  void control(std::uint8_t byte);
  void apply_osc(const op::Osc& osc);
  void erase_in_line(std::uint8_t mode);
  void erase_in_display(std::uint8_t mode);
  void insert_chars(std::uint16_t count);
  void delete_chars(std::uint16_t count);
  void insert_lines(std::uint16_t count);
  void delete_lines(std::uint16_t count);
  void shift_lines(std::uint16_t count, bool insert);
  void move_cursor(const op::CursorMove& m);
  void sb_push_row(std::uint32_t slot);
  std::uint32_t ring_pos(std::uint32_t pos, std::int64_t delta) const;
  void unroll();
  void ring_advance();
  void ring_spill();
  void build_ring(TermSize size);
  void sb_trim();
  SbEntry& sb_new_entry();
  void sb_commit(std::uint32_t count, std::uint16_t width);
  void sb_clear();
  void add_scrolled(std::int64_t delta);

  std::uint16_t rows_ = 0;
  std::uint16_t cols_ = 0;
  // Contiguous storage, one slot of `cols_` cells per row; `row_slot_` maps ring positions to
  // slots. The screen is the `rows_` positions from `top_` on; the `ring_pending_` positions
  // before it hold the rows scrolled off since the last diff, newest last; the ring has room
  // for `ring_cap_` of them, as many as one diff may carry. Scrolling moves indices, never
  // cells.
  std::vector<Cell> cells_;
  std::vector<std::uint32_t> row_slot_;
  std::uint32_t top_ = 0;
  std::uint32_t ring_size_ = 0;  // rows_ + ring_cap_
  std::uint32_t ring_cap_ = 0;
  std::uint32_t ring_pending_ = 0;
  // Per slot: dirty mark (travels with the row when it scrolls), an upper bound of the cells
  // that may be non-blank, and whether a wide character may be present.
  std::vector<std::uint8_t> slot_dirty_;
  std::vector<std::uint16_t> slot_extent_;
  std::vector<std::uint16_t> slot_low_;  // lower bound of the non-blank cells; 0 when blank
  std::vector<std::uint8_t> slot_wide_;

  std::uint16_t cursor_row_ = 0;
  std::uint16_t cursor_col_ = 0;
  bool pending_wrap_ = false;
  bool cursor_visible_ = true;
  CursorStyle cursor_shape_ = CursorStyle::Block;
  CellColor pen_fg_{};
  CellColor pen_bg_{};
  std::uint16_t pen_attrs_ = 0;
  std::optional<SavedCursor> saved_cursor_;
  std::optional<std::string> title_;
  bool title_changed_ = false;

  // Scrollback rows older than the ring's (moved out of it by a resize): rows appended in a
  // compact form to fixed blocks (no per-row allocation), entries in a ring, oldest first.
  // Blocks are recycled once no entry points into them.
  std::deque<std::vector<std::uint32_t>> sb_blocks_;
  std::vector<std::vector<std::uint32_t>> sb_spare_blocks_;
  std::uint64_t sb_first_block_ = 0;  // number of sb_blocks_.front()
  std::size_t sb_block_fill_ = 0;     // words used in sb_blocks_.back()
  std::vector<SbEntry> sb_entries_;   // ring storage, power-of-two size
  std::size_t sb_entries_mask_ = 0;
  std::size_t sb_entries_head_ = 0;
  std::size_t sb_entries_size_ = 0;
  std::size_t sb_rows_ = 0;
  std::size_t sb_width_cells_ = 0;

  std::int32_t scrolled_rows_ = 0;
  bool scrolled_down_ = false;  // a scroll down since the last diff
  std::uint64_t total_scrolled_ = 0;
  std::uint64_t seq_ = 0;
};

}  // namespace corvel::core
