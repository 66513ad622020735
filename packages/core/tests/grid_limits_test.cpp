// The grid's own limits: empty grids, huge scrolls, counter saturation and the cell cap.

#include <gtest/gtest.h>

#include "grid_test_support.hpp"

#include <limits>

using namespace corvel::core;
using namespace corvel::core::testing;

namespace {

void expect_well_formed(const GridDiff& d, const Grid& g) {
  EXPECT_EQ(d.size, (TermSize{g.rows(), g.cols()}));
  std::int64_t last = -1;
  for (const auto& r : d.rows) {
    EXPECT_GT(std::int64_t(r.row), last);
    EXPECT_LT(r.row, g.rows());
    EXPECT_EQ(r.cells.size(), g.cols());
    last = r.row;
  }
  EXPECT_LE(d.scrollback_appended.size(), Grid::kMaxScrollbackRows);
}

const char* const kEverything =
    "abc\xe4\xb8\xad\t\t\b\r\n\x0b\x1b[5;5H\x1b[3A\x1b[2C\x1b[K\x1b[1K\x1b[2K\x1b[J\x1b[1J\x1b[2J"
    "\x1b[4X\x1b[3@\x1b[2P\x1b[2L\x1b[2M\x1b[3S\x1b[2T\x1b"
    "7\x1b"
    "8\x1b[5 q\x1b[?25l\x1b[31m\x1b]2;t\x07x";

}  // namespace

// A grid of 0 rows or 0 columns is reachable (the spawn path passes the requested size on):
// nothing is printed, no cell is read or written, the cursor stays in range, and every diff is
// well formed.
TEST(GridLimits, EmptyGridsAcceptEverything) {
  const std::vector<TermSize> sizes = {{0, 0}, {0, 80}, {24, 0}};
  for (auto [rows, cols] : sizes) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    Grid g({rows, cols});
    GridDiff first = g.take_diff();
    expect_well_formed(first, g);
    EXPECT_EQ(first.rows.size(), rows);  // every existing row, each of `cols` cells
    feed(g, kEverything);
    g.apply(op::ScrollUp{65535});
    g.apply(op::ScrollDown{65535});
    g.apply(op::CursorMove{100, 100, false});
    g.apply(op::CursorMove{-5, -5, true});
    g.apply_print_run("more text");
    // The cursor stays inside whatever dimension exists, at 0 in the empty one.
    EXPECT_EQ(rows == 0 ? g.cursor_row() == 0 : g.cursor_row() < rows, true);
    EXPECT_EQ(cols == 0 ? g.cursor_col() == 0 : g.cursor_col() < cols, true);
    for (std::uint16_t r = 0; r < rows; ++r) EXPECT_EQ(g.row(r).size(), 0u);
    GridDiff d = g.take_diff();
    expect_well_formed(d, g);
    EXPECT_EQ(d.title, std::optional<std::string>("t"));
    EXPECT_FALSE(d.cursor.visible);
    // Growing out of the empty size works like any resize.
    g.resize({2, 3});
    feed(g, "\x1b[Hhello");
    EXPECT_EQ(text(g, 0), "hel");
    EXPECT_EQ(trimmed(text(g, 1)), "lo");
    g.resize({rows, cols});
    expect_well_formed(g.take_diff(), g);
  }
  // Rows of zero columns still scroll and count.
  Grid z({2, 0});
  feed(z, "\n\n\n");
  EXPECT_EQ(z.total_scrolled(), 2u);
  GridDiff d = z.take_diff();
  EXPECT_EQ(d.scrollback_appended, (std::vector<std::vector<Cell>>(2)));
}

// 500 scrolls of 65,535 rows in one chunk: the counters take every row, the pending scrollback
// keeps only the newest rows that fit its bounds, and the work follows the screen, not the count.
TEST(GridLimits, HugeScrollsStayBounded) {
  Grid g({40, 120});
  feed(g, "\x1b[40;1Hbottom line");
  std::string chunk;
  for (int i = 0; i < 500; ++i) chunk += "\x1b[65535S";
  feed(g, chunk);
  EXPECT_EQ(g.total_scrolled(), 500u * 65535u);
  EXPECT_LE(g.scrollback_pending(), Grid::kMaxScrollbackRows);
  feed(g, "\r\nx");
  // The line feed on the bottom row scrolled once more.
  EXPECT_EQ(g.total_scrolled(), 500u * 65535u + 1u);
  EXPECT_EQ(g.absolute_cursor_row(), g.total_scrolled() + 39u);
  GridDiff d = g.take_diff();
  EXPECT_EQ(d.scrolled_rows, 500 * 65535 + 1);
  EXPECT_EQ(d.scrollback_appended.size(), Grid::max_scrollback_rows(120));
  EXPECT_EQ(Grid::max_scrollback_rows(120), 136u);  // 16,384 cells of 120 columns
  for (const auto& row : d.scrollback_appended) EXPECT_EQ(row.size(), 120u);
  EXPECT_EQ(trimmed(text(d.scrollback_appended.back())), "");
  EXPECT_EQ(trimmed(text(g, 39)), "x");

  // One scroll of less than the bound keeps the screen's rows, oldest first, then blanks.
  Grid h({3, 8});
  feed(h, "one\r\ntwo\r\nthree");
  h.take_diff();
  feed(h, "\x1b[5S");
  GridDiff e = h.take_diff();
  ASSERT_EQ(e.scrollback_appended.size(), 5u);
  EXPECT_EQ(trimmed(text(e.scrollback_appended[0])), "one");
  EXPECT_EQ(trimmed(text(e.scrollback_appended[2])), "three");
  EXPECT_EQ(trimmed(text(e.scrollback_appended[4])), "");
  EXPECT_EQ(e.scrolled_rows, 5);
  EXPECT_TRUE(e.rows.empty());
  EXPECT_EQ(h.total_scrolled(), 5u);
}

TEST(GridLimits, ScrollbackKeepsTheNewestRows) {
  Grid g({4, 10});
  std::string out;
  for (int i = 0; i < 25000; ++i) out += std::to_string(i) + "\r\n";
  feed(g, out);
  GridDiff d = g.take_diff();
  const std::size_t kept = Grid::max_scrollback_rows(10);
  ASSERT_EQ(d.scrollback_appended.size(), kept);
  // 25,000 lines and an empty one on 4 rows: lines 0 .. 24,996 scrolled off.
  EXPECT_EQ(trimmed(text(d.scrollback_appended.front())), std::to_string(24997 - kept));
  EXPECT_EQ(trimmed(text(d.scrollback_appended.back())), "24996");
  EXPECT_EQ(d.scrolled_rows, 24997);
  EXPECT_EQ(g.total_scrolled(), 24997u);
}

// scrolled_rows is a signed 32-bit sum between two diffs: it saturates instead of wrapping.
// Two scrolls of 2^31 rows each sum to 2^32, which a wrapping 32-bit sum would read as 0.
TEST(GridLimits, ScrolledRowsSaturates) {
  constexpr std::uint32_t half = 1u << 31;
  Grid g({2, 2});
  for (int i = 0; i < 2; ++i) g.apply(op::ScrollUp{half});
  EXPECT_EQ(g.scrolled_rows(), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(g.total_scrolled(), 2ull * half);
  EXPECT_EQ(g.take_diff().scrolled_rows, std::numeric_limits<std::int32_t>::max());
  for (int i = 0; i < 2; ++i) g.apply(op::ScrollDown{half});
  EXPECT_EQ(g.take_diff().scrolled_rows, std::numeric_limits<std::int32_t>::min());
}

// 65535 x 65535 would need ~68 GB: the grid keeps the columns and as many rows as fit in
// Grid::kMaxCells cells.
TEST(GridLimits, HugeSizesAreCapped) {
  Grid g({65535, 65535});
  EXPECT_EQ(g.cols(), 65535);
  EXPECT_EQ(g.rows(), Grid::kMaxCells / 65535);
  feed(g, "\x1b[65535;65535Hz");
  EXPECT_EQ(g.cursor_row(), g.rows() - 1);
  EXPECT_EQ(g.row(g.rows() - 1)[65534].ch, U'z');
  GridDiff d = g.take_diff();
  EXPECT_EQ(d.size, (TermSize{g.rows(), 65535}));
  EXPECT_EQ(d.rows.size(), g.rows());

  Grid h({24, 80});
  h.resize({65535, 100});
  EXPECT_EQ(h.rows(), Grid::kMaxCells / 100);
  h.resize({65535, 100});  // the same request again changes nothing
  EXPECT_EQ(h.rows(), Grid::kMaxCells / 100);
  h.resize({24, 80});
  EXPECT_EQ(h.rows(), 24);
}
