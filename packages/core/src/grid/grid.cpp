/*
 * Carries out terminal operations on a screen of cells; the cursor, the pen and the title are the
 * state they share. Parsed operations enter through `apply`, plain text through `apply_text`,
 * which tries quick stores before it falls back on `print` and `print_ascii`. A screen row reaches
 * its cells through a slot, and printing marks that slot dirty and notes the columns written.
 * Filling the last column leaves the cursor there with `pending_wrap_` set: the next printed
 * character then changes line first, while cursor movements clear the flag.
 */
#include <corvel/core/grid.hpp>

#include "grid/cell_store.hpp"
#include "grid/grid_inline.hpp"
#include "grid/grid_internal.hpp"
#include "text_scan.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>

namespace corvel::core {

using detail::clamp_size;

// Gives up rows, not columns, when the area is too large. The product is taken in `size_t` because
// 65535 x 65535 would overflow an `int`, and the test for zero columns guards the division.
TermSize clamp_terminal_size(TermSize size) {
  if (size.cols != 0 && std::size_t(size.rows) * size.cols > Grid::kMaxCells)
    size.rows = std::uint16_t(Grid::kMaxCells / size.cols);
  return size;
}

Grid::Grid(TermSize size) {
  build_ring(clamp_size(size));
}

// A blank screen of the given size with every row dirty and nothing pending.
void Grid::build_ring(TermSize size) {
  rows_ = size.rows;
  cols_ = size.cols;
  ring_cap_ = rows_ == 0 ? 0 : std::uint32_t(max_scrollback_rows(cols_));
  // The ring holds the screen rows and the scrollback together, in one block of cells allocated up
  // front.
  ring_size_ = rows_ + ring_cap_;
  ring_pending_ = 0;
  top_ = 0;
  cells_.assign(std::size_t(ring_size_) * cols_, kBlankCell);
  row_slot_.resize(ring_size_);
  // Rows start out in slots of the same number, so the first `rows_` slots are the screen, and
  // just those are marked dirty below.
  for (std::uint32_t i = 0; i < ring_size_; ++i) row_slot_[i] = i;
  slot_dirty_.assign(ring_size_, 0);
  std::fill(slot_dirty_.begin(), slot_dirty_.begin() + rows_, 1);
  slot_extent_.assign(ring_size_, 0);
  slot_low_.assign(ring_size_, 0);
  slot_wide_.assign(ring_size_, 0);
}

// Gives a view of the grid's own cells, not a copy, so it must not be kept across later changes to
// the grid. A row outside the screen gives an empty span.
std::span<const Cell> Grid::row(std::uint16_t r) const {
  if (r >= rows_) return {};
  return {slot_cells(slot_of(r)), cols_};
}

bool Grid::is_dirty(std::uint16_t r) const {
  // The range test must come first, since `slot_of` is meant for rows on the screen.
  return r < rows_ && slot_dirty_[slot_of(r)] != 0;
}

// A switch over the alternatives' indices, named by type: the compiler keeps it one jump
// table (std::visit over 25 alternatives would call through a table of functions instead),
// and the order of the variant stays free.
void Grid::apply(const TermOp& op) {
  switch (op.index()) {
    case op_index<op::Print>:
      print(std::get_if<op::Print>(&op)->ch);
      break;
    case op_index<op::Bell>:
      break;
    case op_index<op::Backspace>:
      // After a full row of 80 the cursor is at column 79 with a wrap pending; a backspace cancels
      // the wrap and goes to 78.
      pending_wrap_ = false;
      if (cursor_col_ > 0) --cursor_col_;
      break;
    case op_index<op::Tab>:
      tab();
      break;
    case op_index<op::LineFeed>:
      pending_wrap_ = false;
      next_line();
      break;
    case op_index<op::CarriageReturn>:
      pending_wrap_ = false;
      cursor_col_ = 0;
      break;
    case op_index<op::CursorMove>:
      move_cursor(*std::get_if<op::CursorMove>(&op));
      break;
    case op_index<op::EraseInLine>:
      erase_in_line(std::get_if<op::EraseInLine>(&op)->mode);
      break;
    case op_index<op::EraseInDisplay>:
      erase_in_display(std::get_if<op::EraseInDisplay>(&op)->mode);
      break;
    case op_index<op::InsertChars>:
      insert_chars(std::get_if<op::InsertChars>(&op)->count);
      break;
    case op_index<op::DeleteChars>:
      delete_chars(std::get_if<op::DeleteChars>(&op)->count);
      break;
    case op_index<op::EraseChars>:
      erase_chars(std::get_if<op::EraseChars>(&op)->count);
      break;
    case op_index<op::InsertLines>:
      insert_lines(std::get_if<op::InsertLines>(&op)->count);
      break;
    case op_index<op::DeleteLines>:
      delete_lines(std::get_if<op::DeleteLines>(&op)->count);
      break;
    case op_index<op::ScrollUp>:
      scroll_up(std::get_if<op::ScrollUp>(&op)->count);
      break;
    case op_index<op::ScrollDown>:
      scroll_down(std::get_if<op::ScrollDown>(&op)->count);
      break;
    case op_index<op::SetCursorVisible>:
      cursor_visible_ = std::get_if<op::SetCursorVisible>(&op)->visible;
      break;
    case op_index<op::Sgr>:
      apply_sgr(std::get_if<op::Sgr>(&op)->params.values());
      break;
    case op_index<op::SetTitle>:
      title_ = std::get_if<op::SetTitle>(&op)->title;
      // Set for every title operation, even one that repeats the present title.
      title_changed_ = true;
      break;
    case op_index<op::Osc>:
      apply_osc(*std::get_if<op::Osc>(&op));
      break;
    case op_index<op::SetMode>: {
      const auto& m = *std::get_if<op::SetMode>(&op);
      // Only the cursor's visibility is modelled; the alternate screen, autowrap and insert
      // mode are not.
      if (m.is_private && m.mode == 25) cursor_visible_ = m.set;
      break;
    }
    case op_index<op::Resize>: {
      const auto& r = *std::get_if<op::Resize>(&op);
      resize(r.size);
      break;
    }
    case op_index<op::SaveCursor>:
      save_cursor();
      break;
    case op_index<op::RestoreCursor>:
      pending_wrap_ = false;
      restore_saved_cursor();
      break;
    case op_index<op::SetCursorStyle>:
      set_cursor_style(std::get_if<op::SetCursorStyle>(&op)->shape);
      break;
    default:
      break;
  }
}
static_assert(std::variant_size_v<TermOp> == 25, "a new operation needs its case in Grid::apply");

// Tab stops are fixed at every eighth column and the last column is the limit: 3 goes to 8, 8 to
// 16, and on 80 columns 75 goes to 79.
void Grid::tab() {
  pending_wrap_ = false;
  if (cols_ != 0) cursor_col_ = std::uint16_t(std::min<std::uint32_t>((cursor_col_ / 8u + 1u) * 8u, cols_ - 1u));
}

void Grid::erase_chars(std::uint16_t count) {
  pending_wrap_ = false;
  const std::size_t c = cursor_col_;
  // The sum is made in `size_t`, so a large count cannot wrap round 16 bits. On 80 columns, a
  // count of 5 at column 78 blanks 78 and 79; the cursor stays where it is.
  blank_range(cursor_row_, c, std::min<std::size_t>(cols_, c + count));
  mark_dirty(cursor_row_);
}

// --- printing --------------------------------------------------------------------------

// A grid without rows or columns has nowhere to put a character: printing is a no-op there
// (the cursor stays at 0,0 and nothing is marked).
void Grid::print(char32_t ch) {
  const int w = char_width(ch);
  // Zero-width characters are dropped. This stands before the wrap below, so such a character
  // cannot set off a line change.
  if (w == 0) return;
  if (rows_ == 0 || cols_ == 0) return;
  // A single column cannot hold both halves, so there a wide character is stored as one ordinary
  // cell.
  const bool wide = w == 2 && cols_ > 1;
  if (pending_wrap_ || cursor_col_ >= cols_) {
    cursor_col_ = 0;
    pending_wrap_ = false;
    next_line();
  }
  // A wide character is not split over two rows: at column 79 of 80 it moves to the next row, and
  // column 79 keeps what it held.
  if (wide && cursor_col_ + 1u >= cols_) {
    cursor_col_ = 0;
    next_line();
  }
  // Looked up only now, because the line changes above may move the cursor to another row or
  // scroll the screen.
  const std::uint32_t slot = slot_of(cursor_row_);
  Cell* row = slot_cells(slot);
  const std::size_t c = cursor_col_;
  // Overwriting one half of a wide character would leave the other half stranded, so the pair is
  // broken up first. The slot's flag spares rows that hold no wide characters this check.
  if (slot_wide_[slot]) {
    break_wide_pair(row, c);
    if (wide) break_wide_pair(row, c + 1);
  }
  cells::store(row + c, Cell{ch, pen_fg_, pen_bg_, std::uint16_t(pen_attrs_ | (wide ? kAttrWideLead : 0))});
  std::size_t next = c + 1;
  if (wide) {
    // The second half is a space in the pen's colours that carries the continuation flag alone,
    // without the pen's other attributes.
    cells::store(row + c + 1, Cell{U' ', pen_fg_, pen_bg_, kAttrWideCont});
    next = c + 2;
    slot_wide_[slot] = 1;
  }
  slot_dirty_[slot] = 1;
  note_write(slot, c, next);
  // The cursor stays on the last column instead of stepping past it, so a line that exactly fills
  // the row does not cause a line change until more is printed.
  if (next < cols_) {
    cursor_col_ = std::uint16_t(next);
  } else {
    cursor_col_ = std::uint16_t(cols_ - 1);
    pending_wrap_ = true;
  }
}

void Grid::apply_print_run(std::string_view ascii) {
  print_ascii(reinterpret_cast<const std::uint8_t*>(ascii.data()), ascii.size());
}

// Stores the run one row at a time: 100 characters from column 70 of 80 go as 10, 80 and 10, and
// the cursor ends at column 10. Each byte takes one cell with no width check, so the caller must
// pass printable ASCII only.
void Grid::print_ascii(const std::uint8_t* ascii, std::size_t n) {
  if (rows_ == 0 || cols_ == 0) return;
  std::size_t i = 0;
  while (i < n) {
    // Done only when there is a byte left to place, so a run that ends exactly at the margin
    // leaves its wrap pending, as `print` does.
    if (pending_wrap_ || cursor_col_ >= cols_) {
      cursor_col_ = 0;
      pending_wrap_ = false;
      next_line();
    }
    const std::uint32_t slot = slot_of(cursor_row_);
    Cell* row = slot_cells(slot);
    const std::size_t c = cursor_col_;
    const std::size_t k = std::min<std::size_t>(n - i, cols_ - c);
    const Cell pen{U' ', pen_fg_, pen_bg_, pen_attrs_};
    if (slot_wide_[slot]) {
      for (std::size_t j = 0; j < k; ++j) {
        const std::size_t x = c + j;
        // Break the pair while the old cell still has its wide flags; the store below overwrites
        // them.
        break_wide_pair(row, x);
        row[x] = pen;
        row[x].ch = char32_t(ascii[i + j]);
      }
    } else {
      cells::fill_text(row + c, pen, ascii + i, k);
    }
    slot_dirty_[slot] = 1;
    const std::size_t next = c + k;
    note_write(slot, c, next);
    if (next < cols_) {
      cursor_col_ = std::uint16_t(next);
    } else {
      cursor_col_ = std::uint16_t(cols_ - 1);
      pending_wrap_ = true;
    }
    i += k;
  }
}

// The C0 controls of ground-state text.
void Grid::control(std::uint8_t byte) {
  // Has to match what `apply` does for the same controls, since text can arrive either way.
  // Vertical tab and form feed count as line feeds.
  switch (byte) {
    case 0x08:
      pending_wrap_ = false;
      if (cursor_col_ > 0) --cursor_col_;
      break;
    case 0x09:
      tab();
      break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      pending_wrap_ = false;
      next_line();
      break;
    case 0x0D:
      pending_wrap_ = false;
      cursor_col_ = 0;
      break;
    default:  // BEL and the controls without an op
      break;
  }
}

// The splitter calls back with stretches of ASCII, single controls and decoded characters, and its
// result is passed on unchanged.
std::size_t Grid::apply_text(std::span<const std::uint8_t> bytes) {
  return text::split_text(
      bytes.data(), bytes.data() + bytes.size(),
      [this](const std::uint8_t* ascii, std::size_t n) { text_ascii(ascii, n); },
      [this](std::uint8_t byte) { control(byte); }, [this](char32_t ch) { text_char(ch); });
}

// The common case, a stretch that fits the rest of its row on a row without wide
// characters, is stored right here.
void Grid::text_ascii(const std::uint8_t* p, std::size_t k) {
  // A pending wrap has to be ruled out by itself: the cursor is then still on the last column, so
  // a single character would seem to fit and would overwrite the one already there.
  if (!pending_wrap_ && std::size_t(cursor_col_) + k <= cols_ && rows_ != 0) {
    const std::uint32_t slot = slot_of(cursor_row_);
    if (!slot_wide_[slot]) {
      const std::size_t c = cursor_col_;
      cells::fill_text(slot_cells(slot) + c, Cell{U' ', pen_fg_, pen_bg_, pen_attrs_}, p, k);
      slot_dirty_[slot] = 1;
      note_write(slot, c, c + k);
      advance_cursor(c + k);
      return;
    }
  }
  print_ascii(p, k);
}

// As for ASCII: a character that fits the rest of its row, over cells that are not halves of
// a wide character, needs none of the general steps.
void Grid::text_char(char32_t ch) {
  const int w = char_width(ch);
  const std::size_t c = cursor_col_;
  // Zero-width characters, one-column grids and anything that needs a wrap are left to `print`.
  if (w != 0 && cols_ > 1 && !pending_wrap_ && c + std::size_t(w) <= cols_ && rows_ != 0) {
    const std::uint32_t slot = slot_of(cursor_row_);
    Cell* row = slot_cells(slot);
    // The width is 1 or 2, so the first and last cells are all the cells touched; at width 1 both
    // indexes name the same cell.
    if (!((row[c].attrs | row[c + std::size_t(w) - 1].attrs) & (kAttrWideLead | kAttrWideCont))) {
      if (w == 2) {
        cells::store(row + c, Cell{ch, pen_fg_, pen_bg_, std::uint16_t(pen_attrs_ | kAttrWideLead)});
        cells::store(row + c + 1, Cell{U' ', pen_fg_, pen_bg_, kAttrWideCont});
        slot_wide_[slot] = 1;
      } else {
        cells::store(row + c, Cell{ch, pen_fg_, pen_bg_, pen_attrs_});
      }
      slot_dirty_[slot] = 1;
      note_write(slot, c, c + std::size_t(w));
      advance_cursor(c + std::size_t(w));
      return;
    }
  }
  print(ch);
}

// --- cursor ----------------------------------------------------------------------------

void Grid::move_cursor(const op::CursorMove& m) {
  pending_wrap_ = false;
  std::int64_t r;
  std::int64_t c;
  // An empty position keeps the current one; so does a negative one, as it always has for
  // moves not made by the parser.
  if (m.relative) {
    r = std::max<std::int64_t>(0, std::int64_t(cursor_row_) + m.row.value_or(0));
    c = std::max<std::int64_t>(0, std::int64_t(cursor_col_) + m.col.value_or(0));
  } else {
    const std::int64_t want_row = m.row.value_or(-1);
    const std::int64_t want_col = m.col.value_or(-1);
    r = want_row < 0 ? cursor_row_ : want_row;
    c = want_col < 0 ? cursor_col_ : want_col;
  }
  // Without rows or columns the upper bound would be -1, below the lower one, which `std::clamp`
  // does not allow; the inner `max` keeps it at 0.
  cursor_row_ = std::uint16_t(std::clamp<std::int64_t>(r, 0, std::max<std::int64_t>(0, rows_ - 1)));
  cursor_col_ = std::uint16_t(std::clamp<std::int64_t>(c, 0, std::max<std::int64_t>(0, cols_ - 1)));
}

// The grid may have shrunk since the save, so the position is clamped: row 40 saved, 24 rows now,
// gives row 23. The saved state is kept and can be restored again; with nothing saved, cursor and
// pen stay as they are.
void Grid::restore_saved_cursor() {
  if (!saved_cursor_) return;
  cursor_row_ = rows_ == 0 ? 0 : std::min<std::uint16_t>(saved_cursor_->row, std::uint16_t(rows_ - 1));
  cursor_col_ = cols_ == 0 ? 0 : std::min<std::uint16_t>(saved_cursor_->col, std::uint16_t(cols_ - 1));
  pen_fg_ = saved_cursor_->fg;
  pen_bg_ = saved_cursor_->bg;
  pen_attrs_ = saved_cursor_->attrs;
}

void Grid::save_cursor() {
  saved_cursor_ = SavedCursor{cursor_row_, cursor_col_, pen_fg_, pen_bg_, pen_attrs_};
}

// Shapes above 255 are not a shape at all and change nothing, like 0 and 7 and up.
void Grid::set_cursor_style(std::uint32_t v) {
  // DECSCUSR has a blinking and a steady number for each shape; both lead to the same style, so
  // the blinking is not kept.
  if (v == 1 || v == 2) {
    cursor_shape_ = CursorStyle::Block;
  } else if (v == 3 || v == 4) {
    cursor_shape_ = CursorStyle::Underline;
  } else if (v == 5 || v == 6) {
    cursor_shape_ = CursorStyle::Bar;
  }
}

// The number-0 text forms of the cursor commands, for ops made outside the parser.
void Grid::apply_osc(const op::Osc& osc) {
  if (osc.number != 0 || osc.params.empty()) return;
  const std::string& word = osc.params[0];
  if (word == "save_cursor") {
    save_cursor();
  } else if (word == "restore_cursor") {
    pending_wrap_ = false;
    restore_saved_cursor();
  } else if (word == "cursor_style" && osc.params.size() >= 2) {
    const std::string& t = osc.params[1];
    std::size_t i = 0;
    // One leading plus sign is accepted: "+5" reads as 5, while "+" alone and an empty text change
    // nothing.
    if (i < t.size() && t[i] == '+') ++i;
    if (i == t.size()) return;
    unsigned v = 0;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return;
      v = v * 10 + unsigned(t[i] - '0');
      // Leaving at the first value above 255 also bounds `v`, which cannot exceed 2559, so long
      // digit strings do not overflow.
      if (v > 255) return;
    }
    set_cursor_style(v);
  }
}

// Reads the values from left to right and changes the pen as it goes, so later values override
// earlier ones. Cells already printed keep their style. An empty list resets the pen just as a 0
// does.
void Grid::apply_sgr(std::span<const std::uint16_t> p) {
  if (p.empty()) {
    pen_fg_ = {};
    pen_bg_ = {};
    pen_attrs_ = 0;
    return;
  }
  const std::size_t n = p.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint16_t v = p[i];
    switch (v) {
      case 0:
        pen_fg_ = {};
        pen_bg_ = {};
        pen_attrs_ = 0;
        break;
      case 1:
        pen_attrs_ |= kAttrBold;
        break;
      case 2:
        pen_attrs_ |= kAttrDim;
        break;
      case 3:
        pen_attrs_ |= kAttrItalic;
        break;
      case 4:
        pen_attrs_ |= kAttrUnderline;
        break;
      case 5:
        pen_attrs_ |= kAttrBlink;
        break;
      case 7:
        pen_attrs_ |= kAttrInverse;
        break;
      case 8:
        pen_attrs_ |= kAttrHidden;
        break;
      case 9:
        pen_attrs_ |= kAttrStrikethrough;
        break;
      case 22:
        // SGR has a single code for normal intensity, so bold and dim are cleared together.
        pen_attrs_ &= std::uint16_t(~(kAttrBold | kAttrDim));
        break;
      case 23:
        pen_attrs_ &= std::uint16_t(~kAttrItalic);
        break;
      case 24:
        pen_attrs_ &= std::uint16_t(~kAttrUnderline);
        break;
      case 25:
        pen_attrs_ &= std::uint16_t(~kAttrBlink);
        break;
      case 27:
        pen_attrs_ &= std::uint16_t(~kAttrInverse);
        break;
      case 28:
        pen_attrs_ &= std::uint16_t(~kAttrHidden);
        break;
      case 29:
        pen_attrs_ &= std::uint16_t(~kAttrStrikethrough);
        break;
      case 39:
        pen_fg_ = {};
        break;
      case 49:
        pen_bg_ = {};
        break;
      case 38:
      case 48: {
        CellColor& target = v == 38 ? pen_fg_ : pen_bg_;
        // Indexed form, three values: 38, 5, 196 sets foreground colour 196. `continue` skips the
        // common `++i`, since `i` has already passed the whole group. An index above 255 is
        // reduced, so 300 becomes 44.
        if (i + 1 < n && p[i + 1] == 5 && i + 2 < n) {
          target = CellColor::indexed(std::uint8_t(p[i + 2] % 256));
          i += 3;
          continue;
        }
        // Direct colour form, five values: 48, 2, 255, 128, 0 sets an orange background. The
        // length test ensures that all three components are there before they are read.
        if (i + 1 < n && p[i + 1] == 2 && i + 4 < n) {
          target =
              CellColor::rgb(std::uint8_t(p[i + 2] % 256), std::uint8_t(p[i + 3] % 256), std::uint8_t(p[i + 4] % 256));
          i += 5;
          continue;
        }
        break;
      }
      default:
        if (v >= 30 && v <= 37) {
          pen_fg_ = CellColor::indexed(std::uint8_t(v - 30));
        } else if (v >= 40 && v <= 47) {
          pen_bg_ = CellColor::indexed(std::uint8_t(v - 40));
        } else if (v >= 90 && v <= 97) {
          // The bright colours follow the eight basic ones in the palette: 90 - 82 = 8 up to 97 -
          // 82 = 15, and likewise 100 - 92 = 8 for backgrounds. Codes that match no range leave
          // the pen alone.
          pen_fg_ = CellColor::indexed(std::uint8_t(v - 82));
        } else if (v >= 100 && v <= 107) {
          pen_bg_ = CellColor::indexed(std::uint8_t(v - 92));
        }
        break;
    }
    ++i;
  }
}

}  // namespace corvel::core
