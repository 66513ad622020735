// The grid's hand-laid cell stores against their plain versions, on cells that differ in every
// field, padding garbage included.

#include "../src/grid/cell_store.hpp"

#include <gtest/gtest.h>

#include "parser_corpus.hpp"

#include <cstring>
#include <vector>

using namespace corvel::core;

namespace {

Cell random_cell(corpus::Rng& r) {
  Cell c;
  // Garbage in the two padding bytes first: the fast forms copy them but must never
  // compare them.
  std::uint64_t junk[2] = {r.next(), r.next()};
  std::memcpy(static_cast<void*>(&c), junk, sizeof c);
  c.ch = char32_t(r.below(4) == 0 ? r.below(0x110000) : 0x20 + r.below(95));
  // Few distinct values, so equal styles come up often.
  c.fg =
      CellColor{std::uint8_t(r.below(3)), std::uint8_t(r.below(3)), std::uint8_t(r.below(2)), std::uint8_t(r.below(2))};
  c.bg = CellColor{std::uint8_t(r.below(3)), std::uint8_t(r.below(2)), 0, std::uint8_t(r.below(2))};
  c.attrs = std::uint16_t(r.below(4) == 0 ? r.below(0x400) : 0);
  return c;
}

}  // namespace

TEST(CellStore, StoresMatchThePlainForms) {
  corpus::Rng r(11);
  for (int round = 0; round < 2000; ++round) {
    const Cell pen = random_cell(r);
    const std::size_t n = r.below(70);
    std::vector<unsigned char> text(n);
    for (auto& b : text) b = static_cast<unsigned char>(0x20 + r.below(95));
    // Destinations start different and unaligned by a cell offset; one cell past the end
    // must stay untouched.
    std::vector<Cell> fast(n + 2, random_cell(r));
    std::vector<Cell> plain = fast;
    cells::fill_text(fast.data() + 1, pen, text.data(), n);
    cells::plain::fill_text(plain.data() + 1, pen, text.data(), n);
    ASSERT_TRUE(fast == plain) << "fill_text, round " << round;

    const std::size_t k = r.below(40);
    cells::fill_blank(fast.data() + 1, std::min(k, n));
    cells::plain::fill_blank(plain.data() + 1, std::min(k, n));
    ASSERT_TRUE(fast == plain) << "fill_blank, round " << round;

    const Cell c = random_cell(r);
    Cell a = random_cell(r), b = a;
    cells::store(&a, c);
    cells::plain::store(&b, c);
    ASSERT_EQ(a, b) << "store, round " << round;
  }
}
