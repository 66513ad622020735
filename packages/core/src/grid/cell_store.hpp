#pragma once

// The grid's hand-laid cell stores, each beside a plain version that says what it must do.
// The printing and blanking loops are where the grid spends its time, and the compiler's code
// for the plain forms is several times slower there (it writes a cell member by member, or
// bounces it through the stack with overlapping loads). The cell store tests hold each pair
// to the same results.

#include <corvel/core/records.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvel::core::cells {

static_assert(sizeof(Cell) == 16 && offsetof(Cell, ch) == 0 && offsetof(Cell, fg) == 4 && offsetof(Cell, bg) == 8 &&
              offsetof(Cell, attrs) == 12);

namespace plain {

inline void store(Cell* dst, const Cell& c) {
  *dst = c;
}

// dst[i] = the pen with character src[i], for i < n.
inline void fill_text(Cell* dst, const Cell& pen, const unsigned char* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    Cell c = pen;
    c.ch = char32_t(src[i]);
    dst[i] = c;
  }
}

inline void fill_blank(Cell* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = Cell{};
}

}  // namespace plain

// A cell as one 16-byte store (two 8-byte ones without SSE2).
inline void store(Cell* dst, const Cell& c) {
#if defined(__SSE2__)
  __m128i v;
  std::memcpy(&v, &c, sizeof v);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
#else
  std::uint64_t words[2];
  std::memcpy(words, &c, sizeof words);
  std::memcpy(static_cast<void*>(dst), words, sizeof words);
#endif
}

// The pen is loaded once with its character cleared; each cell is then the pen with the byte
// or-ed into the low word and one store.
inline void fill_text(Cell* dst, const Cell& pen, const unsigned char* src, std::size_t n) {
  Cell base = pen;
  base.ch = 0;
#if defined(__SSE2__)
  __m128i p;
  std::memcpy(&p, &base, sizeof p);
  for (std::size_t i = 0; i < n; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(p, _mm_cvtsi32_si128(int(src[i]))));
#else
  plain::fill_text(dst, pen, src, n);
#endif
}

inline void fill_blank(Cell* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) store(dst + i, Cell{});
}

// Same colours and attributes. Only the compact scrollback store compares styles, and only
// when a resize moves rows into it: a hand-laid comparison did not pay there.
inline bool same_style(const Cell& a, const Cell& b) {
  return a.fg == b.fg && a.bg == b.bg && a.attrs == b.attrs;
}

}  // namespace corvel::core::cells
