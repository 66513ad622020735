// What each operation does to the screen, the cursor, the pen and the diff.

#include <gtest/gtest.h>

#include "grid_test_support.hpp"

using namespace corvel::core;
using namespace corvel::core::testing;

namespace {
// Escape-sequence strings are fed to a grid, and the resulting screen, cursor, pen and diff are
// compared with expected values. The feed helper parses with a fresh Parser on each call, so a
// sequence must be complete within one call, while cursor, pen and pending scrollback live in the
// Grid and carry over. take_diff drains what has gathered since the previous one, which is why
// many tests call it after their setup and discard the result: the next diff then shows only the
// step under test. Sequences count rows and columns from 1, the grid's accessors from 0.
const std::string kCsi = "\x1b[";
const std::string kWide = "\xe4\xb8\xad";  // 中, two columns
}  // namespace

// A client starts with no screen, so a new grid counts all its rows as dirty, even though nothing
// has been printed.
TEST(GridDiffs, FreshGridCarriesWholeScreenOnceThenNothing) {
  Grid g({24, 80});
  GridDiff d = g.take_diff();
  EXPECT_EQ(d.seq, 1u);
  ASSERT_EQ(d.rows.size(), 24u);
  for (std::uint32_t r = 0; r < 24; ++r) {
    EXPECT_EQ(d.rows[r].row, r);
    EXPECT_EQ(d.rows[r].cells, std::vector<Cell>(80, kBlankCell));
  }
  EXPECT_EQ(d.cursor, (CursorState{0, 0, true, CursorStyle::Block}));
  EXPECT_EQ(d.size, (TermSize{24, 80}));
  EXPECT_FALSE(d.title.has_value());
  EXPECT_FALSE(d.snapshot);
  EXPECT_EQ(d.scrolled_rows, 0);
  EXPECT_TRUE(d.scrollback_appended.empty());

  GridDiff d2 = g.take_diff();
  // The sequence number advances with each take_diff call, even when no row changed.
  EXPECT_EQ(d2.seq, 2u);
  EXPECT_TRUE(d2.rows.empty());
}

TEST(GridDiffs, TitleTravelsOnceAndDirtyRowsAscend) {
  Grid g({5, 10});
  g.take_diff();
  // Row 3 is written before row 1, yet the diff lists 1 and then 3: order follows the row index,
  // not the time of writing.
  feed(g, "\x1b]2;one\x07" + kCsi + "4;1Hx" + kCsi + "2;1Hy");
  GridDiff d = g.take_diff();
  EXPECT_EQ(d.title, std::optional<std::string>("one"));
  EXPECT_EQ(diff_rows(d), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(trimmed(text(d.rows[0].cells)), "y");
  EXPECT_FALSE(g.take_diff().title.has_value());
  // An empty title is still a change, so the diff holds an empty string rather than no value.
  feed(g, "\x1b]0;\x07");
  EXPECT_EQ(g.take_diff().title, std::optional<std::string>(""));
}

// Filling the last column leaves the cursor on it with a wrap pending; the row changes only when
// another character is printed. Here 80 characters end at column 79, and the 81st lands in row 1,
// column 0, leaving the cursor at 1.
TEST(GridPrint, DeferredWrapAtTheLastColumn) {
  Grid g({3, 80});
  feed(g, std::string(80, 'a'));
  EXPECT_EQ(g.cursor_col(), 79);
  EXPECT_TRUE(g.pending_wrap());
  EXPECT_EQ(g.cursor_row(), 0);
  feed(g, "b");
  EXPECT_EQ(g.row(1)[0].ch, U'b');
  EXPECT_EQ(g.cursor_col(), 1);

  Grid h({3, 80});
  // The carriage return drops the pending wrap, so the line feed moves down one row. If the wrap
  // had been carried out as well, the text would land on row 2.
  feed(h, std::string(80, 'a') + "\r\nc");
  EXPECT_EQ(h.cursor_row(), 1);  // no empty line between
  EXPECT_EQ(h.row(1)[0].ch, U'c');

  // Controls clear the pending wrap: a backspace at the margin stays on the row.
  Grid k({3, 4});
  // After "abcd" the cursor is on column 3 with the wrap pending. The backspace takes it to column
  // 2, so X replaces the c.
  feed(k, "abcd\bX");
  EXPECT_EQ(trimmed(text(k, 0)), "abXd");
  EXPECT_EQ(k.cursor_row(), 0);
}

TEST(GridPrint, PenIsWrittenWithTheCharacter) {
  Grid g({2, 10});
  feed(g, kCsi + "1;31;44mA" + kCsi + "0mB");
  // SGR 31 and 44 become palette entries 1 and 4, while the reset before B returns both colours to
  // the default value, which is distinct from any index.
  EXPECT_EQ(g.row(0)[0], (Cell{U'A', CellColor::indexed(1), CellColor::indexed(4), kAttrBold}));
  EXPECT_EQ(g.row(0)[1], (Cell{U'B', {}, {}, 0}));
  EXPECT_TRUE(g.is_dirty(0));
}

TEST(GridPrint, WideCharacters) {
  // The text helper skips continuation cells, so a wide character counts once in row0 and row1 but
  // twice in cursor_col. For "wide over shifted wide", two wide characters fill columns 0 to 3 and
  // a third is printed at column 1: it takes 1 and 2, and the orphaned halves at 0 and 3 become
  // blanks, with the cursor at 3.
  struct Case {
    const char* name;
    std::uint16_t cols;
    std::string input;
    std::string row0;
    std::string row1;
    std::uint16_t cursor_row, cursor_col;
    bool pending;
  };
  const std::vector<Case> cases = {
      {"fits", 10, kWide + "a", "中a", "", 0, 3, false},
      {"in column 78 of 80 fills the row", 80, kCsi + "79G" + kWide, std::string(78, ' ') + "中", "", 0, 79, true},
      {"in the last column moves on, leaving the cell", 80, std::string(79, 'x') + "y" + kCsi + "80G" + kWide,
       std::string(79, 'x') + "y", "中", 1, 2, false},
      {"narrow over right half blanks left half", 10, kWide + "\bz", " z", "", 0, 2, false},
      {"narrow over left half blanks right half", 10, kWide + "\b\bz", "z", "", 0, 1, false},
      {"wide over shifted wide", 10, kWide + kWide + kCsi + "2G" + kWide, " 中 ", "", 0, 3, false},
      {"one column grid makes wide narrow", 1, kWide, "中", "", 0, 0, true},
      {"combining accent changes nothing", 3, "abc\xcc\x81", "abc", "", 0, 2, true},
      {"variation selector takes no column", 5,
       "a\xef\xb8\x8f"
       "b",
       "ab", "", 0, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grid g({3, c.cols});
    feed(g, c.input);
    // Both sides are trimmed because unwritten cells read as spaces; a cell wrongly left blank at
    // the end of the text would still show up as a missing character.
    EXPECT_EQ(trimmed(text(g, 0)), trimmed(c.row0));
    EXPECT_EQ(trimmed(text(g, 1)), trimmed(c.row1));
    EXPECT_EQ(g.cursor_row(), c.cursor_row);
    EXPECT_EQ(g.cursor_col(), c.cursor_col);
    EXPECT_EQ(g.pending_wrap(), c.pending);
  }
  // The halves: lead with the pen plus WideLead, continuation a space with exactly WideCont.
  Grid g({1, 4});
  // The continuation cell takes the pen's colour but not its italic bit, so code that tests
  // attributes must look at the lead cell.
  feed(g, kCsi + "3;32m" + kWide);
  EXPECT_EQ(g.row(0)[0], (Cell{U'中', CellColor::indexed(2), {}, std::uint16_t(kAttrItalic | kAttrWideLead)}));
  EXPECT_EQ(g.row(0)[1], (Cell{U' ', CellColor::indexed(2), {}, kAttrWideCont}));
}

// Tab stops are 8 columns apart and the last column ends the run: on 20 columns, tabs go 8, 16, 19
// and then stay. Moves past an edge are clamped rather than wrapped, so 99;99 ends at row 4,
// column 19, and 9D from column 3 ends at 0.
TEST(GridControls, TabsBackspaceAndCursorMoves) {
  struct Case {
    const char* input;
    std::uint16_t row, col;
  };
  const std::vector<Case> cases = {
      {"\t", 0, 8},
      {"abc\t", 0, 8},
      {"\t\t", 0, 16},
      {"\t\t\t\t\t\t", 0, 19},
      {"\x08", 0, 0},
      {"ab\x08", 0, 1},
      {"\x1b[99;99H", 4, 19},
      {"\x1b[A", 0, 0},
      {"\x1b[3;4H\x1b[2A", 0, 3},
      {"\x1b[3;4H\x1b[9D", 2, 0},
      {"\x1b[3;4H\x1b[G", 2, 0},
      {"\x1b[3;4H\x1b[5d", 4, 3},
      {"\x1b[3;4H\x1b[E", 3, 0},
      {"\x1b[2;9H\x0b\x0c", 3, 8},
      {"ab\r", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Grid g({5, 20});
    feed(g, c.input);
    EXPECT_EQ(g.cursor_row(), c.row);
    EXPECT_EQ(g.cursor_col(), c.col);
  }
  // Cursor moves mark nothing dirty.
  Grid g({5, 20});
  g.take_diff();
  feed(g, "\x1b[4;4H\t\b\r");
  EXPECT_TRUE(g.take_diff().rows.empty());
}

TEST(GridScroll, LineFeedAtTheBottomScrollsIntoScrollback) {
  Grid g({3, 5});
  feed(g, "a\r\nb\r\nc");
  g.take_diff();
  feed(g, "\x1b[2;2HB");  // row 1 dirty before the scroll
  feed(g, "\x1b[3;1H\n");
  EXPECT_EQ(g.total_scrolled(), 1u);
  // The absolute row is the total scrolled plus the screen row: 1 + 2 = 3.
  EXPECT_EQ(g.absolute_cursor_row(), 3u);
  GridDiff d = g.take_diff();
  EXPECT_EQ(d.scrolled_rows, 1);
  ASSERT_EQ(d.scrollback_appended.size(), 1u);
  EXPECT_EQ(trimmed(text(d.scrollback_appended[0])), "a");
  EXPECT_EQ(d.scrollback_appended[0].size(), 5u);
  EXPECT_EQ(diff_rows(d), (std::vector<std::uint32_t>{0}));  // the mark moved up with its row
  EXPECT_EQ(trimmed(text(d.rows[0].cells)), "bB");
  // The new bottom row is not in the diff until written.
  feed(g, "z");
  EXPECT_EQ(diff_rows(g.take_diff()), (std::vector<std::uint32_t>{2}));
}

TEST(GridScroll, ScrollUpAndDownCountersAndMarks) {
  Grid g({24, 10});
  // Each row gets its own letter, A to X, by direct addressing. Line feeds are avoided because one
  // on the last row would scroll and spoil the counters.
  for (int i = 0; i < 24; ++i) feed(g, "\x1b[" + std::to_string(i + 1) + ";1H" + std::string(1, char('A' + i)));
  g.take_diff();
  feed(g, "\x1b[5;1Hx");  // dirty row 4
  feed(g, kCsi + "3S");
  EXPECT_EQ(g.cursor_row(), 4);  // the cursor does not move
  feed(g, kCsi + "2T");
  GridDiff d = g.take_diff();
  // The net count is 3 up minus 2 down. A client that shifts its old copy up by 1 has B, C, D, E
  // on top, while the grid has blank, blank, D, x. Row 2 is therefore right already, and rows 0, 1
  // and 3 must be sent.
  EXPECT_EQ(d.scrolled_rows, 1);
  ASSERT_EQ(d.scrollback_appended.size(), 3u);
  EXPECT_EQ(trimmed(text(d.scrollback_appended[0])), "A");
  EXPECT_EQ(trimmed(text(d.scrollback_appended[2])), "C");
  // Row 4 went to 1 with SU 3, then to 3 with SD 2; the two blank rows SD inserted at the
  // top travel too, since the net count of 1 does not describe them.
  EXPECT_EQ(diff_rows(d), (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(trimmed(text(g, 0)), "");
  EXPECT_EQ(trimmed(text(g, 2)), "D");
  EXPECT_EQ(trimmed(text(g, 3)), "x");
  // Scrolling down lowers the net count of the diff but not this total, which still stands at the
  // 3 rows that left at the top.
  EXPECT_EQ(g.total_scrolled(), 3u);
  // A dirty bottom row scrolled down off the screen loses its mark; the inserted top row
  // gets one.
  feed(g, "\x1b[24;1Hq" + kCsi + "T");
  EXPECT_EQ(diff_rows(g.take_diff()), (std::vector<std::uint32_t>{0}));
}

TEST(GridErase, ModesAndWidePairs) {
  // The fill leaves the cursor on row 1, column 2. Erasing to the start includes the cursor's own
  // cell, so "ghijkl" becomes three blanks and "jkl". An erase that touches one half of a wide
  // character blanks the other half too, even outside the requested range: in "ech cuts a wide
  // char at its start" only column 2 is asked for, but column 1 goes as well.
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> rows;
    std::vector<std::uint32_t> dirty;
  };
  const std::string fill = "abcdef\r\nghijkl\r\nmnopqr" + kCsi + "2;3H";
  const std::vector<Case> cases = {
      {"el 0", fill + kCsi + "K", {"abcdef", "gh", "mnopqr"}, {1}},
      {"el 1", fill + kCsi + "1K", {"abcdef", "   jkl", "mnopqr"}, {1}},
      {"el 2", fill + kCsi + "2K", {"abcdef", "", "mnopqr"}, {1}},
      {"el 5 marks but blanks nothing", fill + kCsi + "5K", {"abcdef", "ghijkl", "mnopqr"}, {1}},
      {"ed 0", fill + kCsi + "J", {"abcdef", "gh", ""}, {1, 2}},
      {"ed 1", fill + kCsi + "1J", {"", "   jkl", "mnopqr"}, {0, 1}},
      {"ed 2", fill + kCsi + "2J", {"", "", ""}, {0, 1, 2}},
      {"ed 3 is ed 2", fill + kCsi + "3J", {"", "", ""}, {0, 1, 2}},
      {"ed 5 does nothing", fill + kCsi + "5J", {"abcdef", "ghijkl", "mnopqr"}, {}},
      {"ech", fill + kCsi + "2X", {"abcdef", "gh  kl", "mnopqr"}, {1}},
      {"ech beyond the row", fill + kCsi + "99X", {"abcdef", "gh", "mnopqr"}, {1}},
      {"ech cuts a wide char at its start", "a" + kWide + kWide + kCsi + "3G" + kCsi + "X", {"a  中", "", ""}, {0}},
      {"el 1 cuts a wide char at its end", "a" + kWide + "b" + kCsi + "2G" + kCsi + "1K", {"   b", "", ""}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grid g({3, 6});
    // The input is split at its last escape sequence. Everything before it is setup, whose marks
    // the next take_diff clears, so the dirty list belongs to the final operation alone.
    feed(g, c.input.substr(0, c.input.rfind("\x1b[")));
    g.take_diff();
    feed(g, c.input.substr(c.input.rfind("\x1b[")));
    for (std::uint16_t r = 0; r < 3; ++r) EXPECT_EQ(trimmed(text(g, r)), trimmed(c.rows[r])) << "row " << r;
    EXPECT_EQ(diff_rows(g.take_diff()), c.dirty);
  }
}

TEST(GridErase, BlankingUsesTheBlankCellNotThePen) {
  Grid g({1, 4});
  // The pen has a blue background when the row is erased, yet the cell must equal the plain blank
  // cell. Consumers can thus fill scrolled-in or erased cells without knowing the pen.
  feed(g, "ab" + kCsi + "44m\r" + kCsi + "K");
  EXPECT_EQ(g.row(0)[0], kBlankCell);
}

TEST(GridEdit, InsertAndDeleteCharacters) {
  // Cells pushed past the right edge are lost, and counts beyond the row stop at its end. A wide
  // pair that is split becomes blank: inserting one cell before "abcd" and a wide character in 6
  // columns moves the lead to column 5 and its continuation off the row, so column 5 is blanked.
  struct Case {
    const char* name;
    std::string input;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"ich", "abcdef" + kCsi + "3G" + kCsi + "2@", "ab  cd"},
      {"ich pushes a wide char off the end half way", "abcd" + kWide + kCsi + "1G" + kCsi + "@", " abcd"},
      {"ich beyond the row", "abcdef" + kCsi + "2G" + kCsi + "99@", "a"},
      {"dch", "abcdef" + kCsi + "2G" + kCsi + "2P", "adef"},
      {"dch cutting a wide pair", "a" + kWide + "bc" + kCsi + "2G" + kCsi + "P", "a bc"},
      {"dch everything", "abcdef" + kCsi + "1G" + kCsi + "9P", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grid g({2, 6});
    feed(g, c.input);
    EXPECT_EQ(trimmed(text(g, 0)), c.row);
    // Several inputs fill all 6 columns and so set the pending wrap; by the end it must be gone.
    EXPECT_FALSE(g.pending_wrap());
  }
}

TEST(GridEdit, InsertAndDeleteLinesNeverReachScrollback) {
  Grid g({4, 3});
  feed(g, "a\r\nb\r\nc\r\nd");
  g.take_diff();
  // Inserting at row 1 moves b and c down and pushes d off the bottom. That row is dropped for
  // good: it is not added to the scrollback and no scroll is counted.
  feed(g, "\x1b[2;2H" + kCsi + "L");
  EXPECT_EQ(trimmed(text(g, 1)), "");
  EXPECT_EQ(trimmed(text(g, 2)), "b");
  EXPECT_EQ(trimmed(text(g, 3)), "c");
  EXPECT_EQ(g.cursor_row(), 1);
  EXPECT_EQ(g.cursor_col(), 1);
  GridDiff d = g.take_diff();
  EXPECT_EQ(diff_rows(d), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(d.scrollback_appended.empty());
  // Two rows go, the blank one and b, so c moves up to row 1 and blanks fill in from below.
  feed(g, kCsi + "2M");
  EXPECT_EQ(trimmed(text(g, 0)), "a");
  EXPECT_EQ(trimmed(text(g, 1)), "c");
  EXPECT_EQ(trimmed(text(g, 2)), "");
  feed(g, "\x1b[1;1H" + kCsi + "99L");
  for (std::uint16_t r = 0; r < 4; ++r) EXPECT_EQ(trimmed(text(g, r)), "");
  EXPECT_EQ(g.total_scrolled(), 0u);
  EXPECT_TRUE(g.take_diff().scrollback_appended.empty());
}

TEST(GridSgr, DecodesThePen) {
  // Colour components keep their low 8 bits, so 300 becomes 44. When 38 lacks the values it needs,
  // only the 38 is skipped and what follows is read as ordinary attributes: "38;5" turns on blink,
  // and "38;2;1;2" gives dim and bold. Code 22 clears both bold and dim.
  struct Case {
    std::string params;
    CellColor fg, bg;
    std::uint16_t attrs;
  };
  using C = CellColor;
  const std::vector<Case> cases = {
      {"1;2;3;4;5;7;8;9", {}, {}, 0xFF},
      {"1;2;22", {}, {}, 0},
      {"3;4;5;7;8;9;23;24;25;27;28;29", {}, {}, 0},
      {"21;6;26;50;99;108", {}, {}, 0},
      {"31;42", C::indexed(1), C::indexed(2), 0},
      {"97;107", C::indexed(15), C::indexed(15), 0},
      {"90;100", C::indexed(8), C::indexed(8), 0},
      {"31;39;41;49", {}, {}, 0},
      {"38;5;196", C::indexed(196), {}, 0},
      {"48;5;300", {}, C::indexed(44), 0},
      {"38;2;300;0;0", C::rgb(44, 0, 0), {}, 0},
      {"38:2:1:2:3", C::rgb(1, 2, 3), {}, 0},
      {"38;5", {}, {}, kAttrBlink},
      {"38;2;1;2", {}, {}, kAttrDim | kAttrBold},
      {"38;7", {}, {}, kAttrInverse},
      {"38", {}, {}, 0},
      {"1;38;5;2;0", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    Grid g({1, 4});
    feed(g, kCsi + c.params + "m");
    EXPECT_EQ(g.pen_fg(), c.fg);
    EXPECT_EQ(g.pen_bg(), c.bg);
    EXPECT_EQ(g.pen_attrs(), c.attrs);
    EXPECT_TRUE(g.take_diff().rows.size() == 1);  // only the first diff's rows: SGR marks nothing
    EXPECT_TRUE(g.take_diff().rows.empty());
  }
  Grid g({1, 4});
  feed(g, kCsi + "1;31m");
  // An Sgr operation without parameters acts as a full reset, like code 0.
  g.apply(op::Sgr{});
  EXPECT_EQ(g.pen_attrs(), 0);
  EXPECT_EQ(g.pen_fg(), CellColor{});
}

TEST(GridModes, CursorVisibilityShapeAndUnmodelledModes) {
  Grid g({2, 4});
  feed(g, "ab" + kCsi + "?25l");
  EXPECT_FALSE(g.cursor_visible());
  feed(g, kCsi + "25h");  // not private: nothing
  EXPECT_FALSE(g.cursor_visible());
  feed(g, kCsi + "?25h");
  EXPECT_TRUE(g.cursor_visible());
  // The same change made directly as an operation: mode 25, switched off, private.
  g.apply(op::SetMode{25, false, true});
  EXPECT_FALSE(g.cursor_visible());
  g.take_diff();
  // These modes are accepted but not modelled. In particular 1049 must not swap or clear the
  // screen, so the text stays and no row is marked.
  feed(g, kCsi + "?1049h" + kCsi + "?7l" + kCsi + "4h");
  EXPECT_EQ(trimmed(text(g, 0)), "ab");
  EXPECT_TRUE(g.take_diff().rows.empty());

  struct Shape {
    std::string seq;
    CursorStyle want;
  };
  const std::vector<Shape> shapes = {
      {"3 q", CursorStyle::Underline}, {"0 q", CursorStyle::Underline}, {"7 q", CursorStyle::Underline},
      {"5 q", CursorStyle::Bar},       {"2 q", CursorStyle::Block},     {"4 q", CursorStyle::Underline},
      {"6 q", CursorStyle::Bar},       {"1 q", CursorStyle::Block},     {"256 q", CursorStyle::Block}};
  // One grid takes all the shapes in turn, so their order matters: 0 and 7 leave the current shape
  // alone, which shows only because the 3 before them moved it off the initial Block.
  Grid s({1, 1});
  for (const auto& sh : shapes) {
    feed(s, kCsi + sh.seq);
    EXPECT_EQ(s.cursor_shape(), sh.want) << sh.seq;
  }
  s.apply(op::Osc{0, {"cursor_style", "+3"}});
  EXPECT_EQ(s.cursor_shape(), CursorStyle::Underline);
  // A value that is not a number, a missing value and an OSC number other than 0 are each ignored.
  // The last would give Bar if it were accepted, so the Underline check below can tell.
  s.apply(op::Osc{0, {"cursor_style", "x"}});
  s.apply(op::Osc{0, {"cursor_style"}});
  s.apply(op::Osc{7, {"cursor_style", "5"}});
  EXPECT_EQ(s.cursor_shape(), CursorStyle::Underline);
  EXPECT_EQ(s.take_diff().cursor.style, CursorStyle::Underline);
}

TEST(GridSaveRestore, PenAndPosition) {
  Grid g({10, 20});
  // The literals are split before the digit because a hex escape takes in every hex digit that
  // follows: "\x1b7" in one piece would be a single escape, not ESC and a 7.
  feed(g, kCsi + "5;7H" + kCsi +
              "1;38;5;9m\x1b"
              "7" +
              kCsi + "0m" + kCsi + "H");
  feed(g,
       "\x1b"
       "8");
  EXPECT_EQ(g.cursor_row(), 4);
  EXPECT_EQ(g.cursor_col(), 6);
  EXPECT_EQ(g.pen_attrs(), kAttrBold);
  EXPECT_EQ(g.pen_fg(), CellColor::indexed(9));
  // It stays saved: restore again after moving.
  feed(g, kCsi + "H" + kCsi + "u");
  // The save was made with ESC 7 and this restore with CSI u, so both forms share one saved state.
  EXPECT_EQ(g.cursor_row(), 4);
  // After a shrink the saved position is clamped.
  g.resize({3, 5});
  feed(g, kCsi + "u");
  // The saved position was row 4, column 6; on 3 by 5 it is held to the last row and column.
  EXPECT_EQ(g.cursor_row(), 2);
  EXPECT_EQ(g.cursor_col(), 4);

  // Without a save, restore only clears the pending wrap.
  Grid h({2, 3});
  feed(h, kCsi + "31mabc");
  ASSERT_TRUE(h.pending_wrap());
  feed(h, kCsi + "u");
  EXPECT_FALSE(h.pending_wrap());
  EXPECT_EQ(h.cursor_col(), 2);
  EXPECT_EQ(h.pen_fg(), CellColor::indexed(1));
  // Save neither saves nor clears the pending wrap.
  Grid k({2, 3});
  feed(k, "abc" + kCsi + "s");
  EXPECT_TRUE(k.pending_wrap());
}

TEST(GridResize, CutsWithoutReflow) {
  Grid g({24, 80});
  // Rows are addressed directly and hold at most 62 characters, so the fill neither scrolls nor
  // wraps.
  for (int r = 0; r < 24; ++r)
    feed(g, "\x1b[" + std::to_string(r + 1) + ";1H" + std::to_string(r) + std::string(60, 'x'));
  feed(g, "\x1b[5;39H" + kWide);  // columns 38 and 39 (0-based): cut by a 39-column resize
  feed(g, "\x1b[20;70H");
  g.take_diff();
  // The top-left part is kept. The cursor at row 19, column 69 moves to the new last row and
  // column, and the rows cut from the bottom do not enter the scrollback.
  g.resize({10, 39});
  EXPECT_EQ(g.rows(), 10);
  EXPECT_EQ(g.cols(), 39);
  EXPECT_EQ(g.cursor_row(), 9);
  EXPECT_EQ(g.cursor_col(), 38);
  GridDiff d = g.take_diff();
  EXPECT_EQ(d.rows.size(), 10u);
  EXPECT_EQ(d.size, (TermSize{10, 39}));
  EXPECT_TRUE(d.scrollback_appended.empty());
  EXPECT_EQ(text(d.rows[0].cells), "0" + std::string(38, 'x'));
  EXPECT_EQ(d.rows[4].cells[38], kBlankCell);  // the lead lost its continuation
  // Growing again pads with blanks; nothing comes back.
  g.resize({12, 50});
  EXPECT_EQ(trimmed(text(g, 0)), "0" + std::string(38, 'x'));
  EXPECT_EQ(trimmed(text(g, 11)), "");

  // The same size changes nothing, not even the pending wrap.
  Grid h({2, 3});
  feed(h, "abc");
  h.take_diff();
  h.resize({2, 3});
  EXPECT_TRUE(h.pending_wrap());
  EXPECT_TRUE(h.take_diff().rows.empty());
  // One column more is a real change of size: the pending wrap is dropped, since column 2 is no
  // longer the last, and both rows are sent again.
  h.apply(op::Resize{{2, 4}});
  EXPECT_FALSE(h.pending_wrap());
  EXPECT_EQ(h.take_diff().rows.size(), 2u);
}

TEST(GridRows, AbsoluteRowFollowsScrolling) {
  Grid g({3, 10});
  // Five lines on 3 rows need two scrolls, so the cursor's absolute row is 2 + 2 = 4, the
  // zero-based number of the fifth line.
  feed(g, "1\r\n2\r\n3\r\n4\r\n5");
  EXPECT_EQ(g.total_scrolled(), 2u);
  EXPECT_EQ(g.cursor_row(), 2);
  EXPECT_EQ(g.absolute_cursor_row(), 4u);
  feed(g, kCsi + "T");  // scrolling down never lowers the count
  EXPECT_EQ(g.total_scrolled(), 2u);
}

// Rows leave for the scrollback in a compact form that only keeps the span that may hold
// non-blank cells; whatever edits shaped the row, the scrollback row must equal it.
TEST(GridScroll, ScrollbackRowEqualsTheRowThatLeft) {
  // The edits stretch, shift, cut and empty the written span. An example is "abc" at columns 9 to
  // 11 followed by an erase of the first 12 cells: the row was written to but is entirely blank.
  // In the last one, n lands on the right half of a wide character, which leaves only the final
  // column filled.
  const std::vector<std::string> edits = {
      "",
      kCsi + "51G" + kCsi + "31mx" + kCsi + "4Gy",
      kCsi + "10Gabc" + kCsi + "1;1H" + kCsi + "12X",
      kCsi + "10Gabcdef" + kCsi + "12G" + kCsi + "K",
      kCsi + "10Gabcdef" + kCsi + "12G" + kCsi + "1K",
      kCsi + "20G" + kWide + "z" + kCsi + "5G" + kCsi + "3@",
      kCsi + "20G" + kWide + "z" + kCsi + "5G" + kCsi + "30P",
      kCsi + "20Gq" + kCsi + "19G" + kCsi + "P" + kCsi + "1G" + kCsi + "5@",
      kCsi + "38;2;1;2;3mred" + kCsi + "0m plain " + kCsi + "7minv" + kCsi + "60G" + kWide,
      kCsi + "59G" + kWide + kCsi + "60Gn",
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e);
    Grid g({2, 60});
    feed(g, kCsi + "1;1H" + e);
    // The cells are copied first, because after the scroll row 0 is a different row.
    const std::vector<Cell> before(g.row(0).begin(), g.row(0).end());
    g.take_diff();
    feed(g, kCsi + "2;1H\n");
    GridDiff d = g.take_diff();
    ASSERT_EQ(d.scrollback_appended.size(), 1u);
    EXPECT_EQ(d.scrollback_appended[0], before);
  }
}

TEST(GridScroll, ScrollbackRowsKeepTheWidthTheyLeftWith) {
  Grid g({2, 5});
  // The line feed after f pushes out "abcde" while the grid is still 5 wide. After the resize, the
  // first line feed pushes out f and the second the blank row above "gh", both 3 wide.
  feed(g, "abcde\r\nf\n");
  g.resize({2, 3});
  feed(g, "\r\ngh\n");
  GridDiff d = g.take_diff();
  ASSERT_EQ(d.scrollback_appended.size(), 3u);
  EXPECT_EQ(text(d.scrollback_appended[0]), "abcde");
  EXPECT_EQ(text(d.scrollback_appended[1]), "f  ");
  EXPECT_EQ(text(d.scrollback_appended[2]), "   ");
  EXPECT_EQ(d.scrolled_rows, 3);
}

// Rows that scrolled off wait inside the screen's ring until the next diff; inserting and
// deleting lines, scrolling down and a resize move the screen around them.
TEST(GridScroll, PendingRowsSurviveLineEditsScrollDownAndResize) {
  Grid g({3, 6});
  feed(g, "r0\r\nr1\r\nr2");
  g.take_diff();
  // The first line feed sends r0 away and leaves r1, r2, blank. Inserting and deleting a line
  // cancel out, and scrolling down gives blank, r1, r2. The x turns r2 into "x2", and the last
  // line feed sends the blank top row away.
  feed(g, "\n" + kCsi + "1;1H" + kCsi + "L" + kCsi + "M" + kCsi + "T" + kCsi + "3;1Hx\n");
  EXPECT_EQ(g.scrollback_pending(), 2u);
  g.resize({3, 4});
  // The row leaving now is r1, already cut to 4 columns, while the two waiting rows keep 6.
  feed(g, kCsi + "3;1Hyy\n");
  GridDiff d = g.take_diff();
  ASSERT_EQ(d.scrollback_appended.size(), 3u);
  EXPECT_EQ(text(d.scrollback_appended[0]), "r0    ");
  EXPECT_EQ(text(d.scrollback_appended[1]), "      ");
  EXPECT_EQ(text(d.scrollback_appended[2]), "r1  ");
  EXPECT_EQ(trimmed(text(g, 0)), "x2");
  EXPECT_EQ(trimmed(text(g, 1)), "yy");
  EXPECT_EQ(trimmed(text(g, 2)), "");
  EXPECT_EQ(d.scrolled_rows, 1 + 1 - 1 + 1);
  // Nothing is left over for the next diff.
  feed(g, "\n");
  EXPECT_EQ(g.take_diff().scrollback_appended.size(), 1u);
}

// The bound on one diff's scrollback counts rows kept from before a resize together with the
// newer ones, and drops the older first.
TEST(GridScroll, ScrollbackBoundSpansAResize) {
  // The bound is 16,384 cells. Row a waits with 8,000 cells when row c leaves with 16,000; the sum
  // of 24,000 is too much, so a is dropped and c, which fits alone, is kept.
  Grid g({2, 8000});
  feed(g, "a\r\nb\r\n");
  g.resize({2, 16000});
  feed(g, kCsi + "1;1Hc" + kCsi + "2;1H\n");
  GridDiff d = g.take_diff();
  ASSERT_EQ(d.scrollback_appended.size(), 1u);
  EXPECT_EQ(d.scrollback_appended[0].size(), 16000u);
  EXPECT_EQ(d.scrollback_appended[0][0].ch, U'c');
}
