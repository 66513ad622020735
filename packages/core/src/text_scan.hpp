#pragma once

// Scanning of ground-state text, shared by the parser (to find runs it can hand over whole)
// and the grid (to split such a run into printable stretches).

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvel::core::text {

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at `q` is printable ASCII (0x20..0x7E).
inline unsigned printable_mask(const std::uint8_t* q) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  // Signed compare: bytes >= 0x80 are negative, so one compare rejects them and C0.
  const __m128i ok = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)), _mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)));
  return unsigned(_mm_movemask_epi8(ok));
}
#endif

// Length of the run of printable ASCII (0x20..0x7E) at the start of [p, end).
inline std::size_t printable_run(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t* q = p;
#if defined(__SSE2__)
  while (end - q >= 16) {
    const unsigned mask = printable_mask(q);
    if (mask != 0xFFFF) return std::size_t(q - p) + std::size_t(__builtin_ctz(~mask));
    q += 16;
  }
#endif
  while (q < end && *q >= 0x20 && *q <= 0x7E) ++q;
  return std::size_t(q - p);
}

// The length of the well-formed UTF-8 character (U+0080 and up) that starts at p and ends
// before `end`, or 0.
inline std::size_t utf8_char(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t b = *p;
  const std::size_t avail = std::size_t(end - p);
  if (b >= 0xC2 && b <= 0xDF) return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if ((b == 0xE0 && p[1] < 0xA0) || (b == 0xED && p[1] > 0x9F)) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if ((b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// The character of a well-formed sequence of `len` bytes (2 to 4).
inline char32_t utf8_decode(const std::uint8_t* p, std::size_t len) {
  switch (len) {
    case 2:
      return char32_t(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
    case 3:
      return char32_t(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
    default:
      return char32_t(((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F));
  }
}

// C0 bytes that the ground state executes: all but ESC, CAN and SUB (which also end or
// cancel sequences and stay with the state machine).
inline bool text_control(std::uint8_t b) {
  return b < 0x20 && b != 0x1B && b != 0x18 && b != 0x1A;
}

// Splits the ground-state text at the start of [begin, end) into its pieces, in order, and
// returns how many bytes it took: a run of printable ASCII as ascii(p, n), an executed C0
// control as control(byte), DEL or a well-formed UTF-8 character wholly inside the range as
// character(ch). It stops before ESC, CAN, SUB and any byte that does not start a whole
// character; those are the state machine's. Scanning and applying in one pass classifies
// every character once.
template <typename Ascii, typename Control, typename Character>
inline std::size_t split_text(const std::uint8_t* begin, const std::uint8_t* end, Ascii&& ascii, Control&& control,
                              Character&& character) {
  const std::uint8_t* p = begin;
  while (p < end) {
    const std::uint8_t b = *p;
    if (b >= 0x20 && b < 0x7F) {
      // Single characters between controls are common (prompts, "y\n"): the wide scan only
      // once there is a second one.
      const std::uint8_t* q = p + 1;
      if (q < end && *q >= 0x20 && *q < 0x7F) q += printable_run(q, end);
      ascii(p, std::size_t(q - p));
      p = q;
    } else if (b < 0x20) {
      if (!text_control(b)) break;
      control(b);
      ++p;
    } else if (b == 0x7F) {
      character(U'\x7F');
      ++p;
    } else {
      const std::size_t n = utf8_char(p, end);
      if (n == 0) break;
      character(utf8_decode(p, n));
      p += n;
    }
  }
  return std::size_t(p - begin);
}

}  // namespace corvel::core::text
