#include <corvel/core/grid.hpp>

#include <utf8proc.h>

#include <array>

namespace corvel::core {

namespace {

// Widths come from libutf8proc's tables (East Asian Wide / Fullwidth and emoji presentation
// are 2; marks, format and other zero-width characters 0; unassigned code points 1), with
// two rules of our own on top: everything below U+00A0 is one column, controls included, and
// the variation selectors U+FE0E / U+FE0F take no column.
int lookup_width(char32_t ch) {
  if (ch < 0xA0) return 1;
  if (ch == 0xFE0E || ch == 0xFE0F) return 0;
  if (ch >= 0x110000) return 1;
  const int w = utf8proc_charwidth(utf8proc_int32_t(ch));
  return w >= 2 ? 2 : (w <= 0 ? 0 : 1);
}

// The Basic Multilingual Plane and the Supplementary Multilingual Plane (emoji) are looked up
// once, two bits a character (32 KiB); the planes above are CJK ideographs and rarer.
constexpr char32_t kTabled = 0x20000;
struct Widths {
  std::array<std::uint8_t, kTabled / 4> packed{};
  Widths() {
    for (char32_t c = 0; c < kTabled; ++c) packed[c >> 2] |= std::uint8_t(lookup_width(c) << ((c & 3) * 2));
  }
};

}  // namespace

int char_width(char32_t ch) {
  if (ch < 0xA0) return 1;
  if (ch < kTabled) {
    static const Widths table;
    return (table.packed[ch >> 2] >> ((ch & 3) * 2)) & 3;
  }
  return lookup_width(ch);
}

}  // namespace corvel::core
