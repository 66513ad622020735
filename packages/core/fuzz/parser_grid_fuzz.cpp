// Parser and grid on arbitrary output, sizes (0 and very wide or tall included) and resizes between
// chunks. After every chunk: the grid's invariants, a well-formed diff now and then, and the
// bulk path equal to the byte-at-a-time path.

#include <corvel/core/grid.hpp>
#include <corvel/core/grid_sink.hpp>
#include <corvel/core/parser.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <utility>

using namespace corvel::core;

namespace {

using corvel::fuzz::check;

std::uint16_t pick_size(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 63)) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 2;
    default:
      return in.ConsumeIntegralInRange<std::uint16_t>(1, 130);
  }
}

// Now and then one dimension very large with the other small. Sizes beyond the cell cap
// (a 64 MB screen, twice) would make each such input take seconds under ASan; the cap itself
// is covered by the grid tests.
TermSize pick_dims(FuzzedDataProvider& in) {
  // Odd selector values: 0, 1 and 0xFF are what mutations make most, and must stay cheap.
  switch (in.ConsumeIntegralInRange<int>(0, 255)) {
    case 0x3B:
      return {in.ConsumeIntegralInRange<std::uint16_t>(1, 2), in.ConsumeIntegral<std::uint16_t>()};
    case 0x5C:
      return {in.ConsumeIntegral<std::uint16_t>(), in.ConsumeIntegralInRange<std::uint16_t>(1, 2)};
    default: {
      std::uint16_t rows = pick_size(in);
      return {rows, pick_size(in)};
    }
  }
}

void check_grid(const Grid& g, TermSize want) {
  const std::uint16_t want_rows = want.rows;
  const std::uint16_t want_cols = want.cols;
  check(g.cols() == want_cols, "cols");
  check(g.rows() <= want_rows && std::size_t(g.rows()) * g.cols() <= Grid::kMaxCells, "rows within cap");
  if (want_cols == 0 || std::size_t(want_rows) * want_cols <= Grid::kMaxCells) check(g.rows() == want_rows, "rows");
  check(g.rows() == 0 ? g.cursor_row() == 0 : g.cursor_row() < g.rows(), "cursor row");
  check(g.cols() == 0 ? g.cursor_col() == 0 : g.cursor_col() < g.cols(), "cursor col");
  // Scanning a capped 4M-cell screen after every chunk would starve the fuzzer: big screens get
  // their first and last rows checked.
  const bool big = std::size_t(g.rows()) * g.cols() > 200'000;
  for (std::uint16_t r = 0; r < g.rows(); ++r) {
    if (big && r > 1 && r + 2 < g.rows()) continue;
    auto row = g.row(r);
    check(row.size() == g.cols(), "row length");
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (row[c].attrs & kAttrWideLead) check(c + 1 < row.size() && row[c + 1].attrs == kAttrWideCont, "lead");
      if (row[c].attrs & kAttrWideCont) check(c > 0 && (row[c - 1].attrs & kAttrWideLead), "cont");
    }
  }
}

void check_diff(const GridDiff& d, const Grid& g) {
  check(d.size == g.size(), "diff size");
  check(d.cursor.row == g.cursor_row() && d.cursor.col == g.cursor_col(), "diff cursor");
  std::int64_t last = -1;
  for (const auto& rd : d.rows) {
    check(std::int64_t(rd.row) > last && rd.row < g.rows(), "diff rows ascending, in range");
    check(rd.cells.size() == g.cols(), "diff row length");
    last = rd.row;
  }
  check(d.scrollback_appended.size() <= Grid::kMaxScrollbackRows, "scrollback bound");
  std::size_t cells = 0;
  for (const auto& row : d.scrollback_appended) cells += row.size();
  // One row may stand alone above the cell bound (a single row wider than it).
  check(cells <= Grid::kMaxScrollbackCells || d.scrollback_appended.size() == 1, "scrollback cell bound");
  check(!d.snapshot, "snapshot");
}

struct ListSink : OpSink {
  std::vector<TermOp> ops;
  void on_op(TermOp&& op) override { ops.push_back(std::move(op)); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  TermSize want = pick_dims(in);
  Grid fast(want);
  Grid slow(want);
  Parser bulk;
  Parser ref;
  GridSink sink(fast);
  ListSink list;
  std::uint64_t last_abs_base = 0;
  while (in.remaining_bytes() > 0) {
    const int what = in.ConsumeIntegralInRange<int>(0, 31);
    if (what == 0) {
      want = pick_dims(in);
      fast.apply(op::Resize{want});
      slow.apply(op::Resize{want});
    } else if (what <= 2) {
      GridDiff a = fast.take_diff();
      GridDiff b = slow.take_diff();
      check_diff(a, fast);
      check(a == b, "bulk diff equals reference diff");
    } else {
      std::string chunk = in.ConsumeRandomLengthString(256);
      const auto* p = reinterpret_cast<const std::uint8_t*>(chunk.data());
      bulk.feed(std::span(p, chunk.size()), sink);
      ref.feed_bytewise(std::span(p, chunk.size()), list);
      for (const auto& op : list.ops) slow.apply(op);
      list.ops.clear();
    }
    check_grid(fast, want);
    check(fast.total_scrolled() >= last_abs_base, "total_scrolled never decreases");
    last_abs_base = fast.total_scrolled();
    check(fast.cursor() == slow.cursor() && fast.total_scrolled() == slow.total_scrolled() &&
              fast.pen_fg() == slow.pen_fg() && fast.pen_attrs() == slow.pen_attrs(),
          "bulk state equals reference state");
  }
  GridDiff d = fast.take_diff();
  check_diff(d, fast);
  check(d == slow.take_diff(), "final diffs equal");
  return 0;
}
