// The grid_diff stream is all a client has of the screen: a consumer that starts from nothing
// and applies each delivered diff as the page does (shift by `scrolled_rows`, then overwrite
// the dirty rows) must end up with exactly the grid's screen, wherever the flushes fall.

#include <corvel/core/grid.hpp>
#include <corvel/core/parser.hpp>
#include <corvel/core/session.hpp>

#include <gtest/gtest.h>

#include "grid_test_support.hpp"

#include <string>
#include <vector>

using namespace corvel::core;
using corvel::core::testing::text;

namespace {

const std::string kCsi = "\x1b[";

// The client's copy of the screen, rebuilt from diffs alone.
struct Replica {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::vector<std::vector<Cell>> screen;

  void apply(const GridDiff& d) {
    if (d.size.rows != rows || d.size.cols != cols) {
      rows = d.size.rows;
      cols = d.size.cols;
      screen.resize(rows);
      for (auto& r : screen) r.resize(cols, kBlankCell);
    }
    const std::vector<Cell> blank(cols, kBlankCell);
    for (std::int32_t i = 0; i < d.scrolled_rows && i < rows; ++i) {
      screen.erase(screen.begin());
      screen.push_back(blank);
    }
    for (std::int32_t i = 0; i < -d.scrolled_rows && i < rows; ++i) {
      screen.pop_back();
      screen.insert(screen.begin(), blank);
    }
    for (const RowDiff& r : d.rows) screen.at(r.row) = r.cells;
  }
};

// Feeds pieces of a stream into one grid, flushing after each piece exactly as the pump does,
// and hands every delivered diff to a replica.
struct Stream {
  Grid grid;
  Parser parser;
  std::optional<CursorState> last_cursor;
  Sender<SessionEvent> tx;
  Receiver<SessionEvent> rx;
  Replica replica;
  std::size_t delivered = 0;

  Stream(std::uint16_t rows, std::uint16_t cols) : grid({rows, cols}) {
    auto [t, r] = bounded_channel<SessionEvent>(kSessionEventCapacity);
    tx = std::move(t);
    rx = std::move(r);
  }
  void feed(std::string_view bytes) {
    std::vector<TermOp> ops;
    parser.feed(bytes, ops);
    for (const auto& op : ops) grid.apply(op);
  }
  void flush() {
    flush_diff(grid, tx, last_cursor);
    while (auto ev = rx.try_recv()) {
      if (auto* d = std::get_if<event::GridDiffEv>(&*ev)) {
        replica.apply(d->diff);
        ++delivered;
      }
    }
  }
  // The replica's rows as text, beside the grid's.
  void expect_rebuilt(const std::string& where) {
    ASSERT_EQ(replica.rows, grid.rows()) << where;
    for (std::uint16_t r = 0; r < grid.rows(); ++r) {
      const auto row = grid.row(r);
      ASSERT_TRUE(replica.screen[r] == std::vector<Cell>(row.begin(), row.end()))
          << where << ", row " << r << ": replica \"" << text(replica.screen[r]) << "\", grid \"" << text(row) << "\"";
    }
  }
};

// Text, line feeds that scroll, scrolls up and down in both orders, inserted and deleted
// lines, erasing and wide characters on a small screen.
std::string mixed_stream() {
  std::string s;
  for (int i = 0; i < 8; ++i) s += "line " + std::to_string(i) + "\r\n";
  s += kCsi + "T" + "top" + kCsi + "6;1Hbottom";
  s += kCsi + "2T" + kCsi + "S" + kCsi + "3;4H" +
       "\xe4\xb8\xad"
       "x";
  s += kCsi + "S" + kCsi + "T";                      // up then down: net 0
  s += kCsi + "6;1Hlast" + kCsi + "T" + kCsi + "S";  // down then up: net 0, the bottom row came back blank
  s += kCsi + "2;1H" + kCsi + "L" + "ins" + kCsi + "M";
  s += kCsi + "9T" + "after wipe";  // more than the screen
  s += kCsi + "6;1H\n\n" + kCsi + "1;3H" + kCsi + "1J" + "\x1b[38;5;9mred";
  s += kCsi + "3T" + kCsi + "20S" + "end";
  return s;
}

}  // namespace

// Every stretch [from, to) of the stream delivered as one diff after a flush at `from`: the
// replica must match after both flushes.
TEST(GridDiffStream, SplitAtEveryOffsetRebuildsTheScreen) {
  // Each pair builds a grid afresh, which sanitizer builds make hundreds of times slower: they
  // take every fifth start (with every end after it); the plain build takes every pair.
#if defined(CORVEL_ASAN) || defined(CORVEL_TSAN)
  constexpr std::size_t kFromStep = 5;
#else
  constexpr std::size_t kFromStep = 1;
#endif
  const std::string s = mixed_stream();
  for (std::size_t from = 0; from <= s.size(); from += kFromStep) {
    for (std::size_t to = from; to <= s.size(); ++to) {
      Stream st(6, 12);
      st.feed(std::string_view(s).substr(0, from));
      st.flush();
      st.feed(std::string_view(s).substr(from, to - from));
      st.flush();
      st.expect_rebuilt("stretch " + std::to_string(from) + ".." + std::to_string(to));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(GridDiffStream, FlushAfterEveryByteRebuildsTheScreen) {
  const std::string s = mixed_stream();
  Stream st(6, 12);
  for (std::size_t i = 0; i < s.size(); ++i) {
    st.feed(std::string_view(s).substr(i, 1));
    st.flush();
    st.expect_rebuilt("after byte " + std::to_string(i));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A scroll alone changes no row mark and leaves the cursor where it was: it must still be
// delivered, or the client's copy stays unscrolled.
TEST(GridDiffStream, ScrollAloneIsDelivered) {
  for (const std::string& seq : {kCsi + "T", kCsi + "2S", kCsi + "S" + kCsi + "2T"}) {
    SCOPED_TRACE(seq.substr(2));
    Stream st(4, 8);
    st.feed("a\r\nb\r\nc\r\nd" + kCsi + "2;2H");
    st.flush();
    const std::size_t before = st.delivered;
    st.feed(seq);
    st.flush();
    EXPECT_EQ(st.delivered, before + 1);
    st.expect_rebuilt("after the scroll");
  }
}
