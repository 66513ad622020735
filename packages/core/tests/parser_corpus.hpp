/*
 * Builds terminal output of several kinds as plain strings, and all() gathers one of each under a
 * name. The random ones each start their own generator from a constant seed, so they do not depend
 * on one another or on call order. A generator adds whole units, a line, a character or a
 * sequence, until the requested size is reached; the result can run slightly over it, but does not
 * end inside a sequence.
 */
#pragma once

// Fixed, generated output corpora (the same bytes on every run), shared by the parser tests
// and the parser benchmarks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::core::corpus {

// A xorshift generator. The seed must not be 0, since shifts and xors of zero give zero for ever.
// One draw more or less in a corpus changes the bytes that follow it.
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed) {}
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives 0 to n - 1; n must not be 0, as it is the divisor.
  unsigned below(unsigned n) { return unsigned(next() % n); }
};

// Encodes one code point: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9. Surrogates and
// values past U+10FFFF are not checked for; the ranges used by unicode() contain neither.
inline void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

constexpr std::size_t kDefaultSize = 2u << 20;

// Random printable text, a line break about every 80 characters.
inline std::string ascii(std::size_t size = kDefaultSize) {
  Rng r(1);
  std::string s;
  s.reserve(size + 128);
  while (s.size() < size) {
    // 60 to 99 characters. With the line break a pass adds at most 101 bytes, which the 128 spare
    // bytes reserved above cover.
    unsigned len = 60 + r.below(40);
    for (unsigned i = 0; i < len; ++i) s.push_back(char(0x20 + r.below(95)));
    s += "\r\n";
  }
  return s;
}

// CJK, emoji and accented Latin with spaces and line breaks.
inline std::string unicode(std::size_t size = kDefaultSize) {
  Rng r(2);
  std::string s;
  s.reserve(size + 128);
  unsigned col = 0;
  while (s.size() < size) {
    unsigned k = r.below(10);
    char32_t c;
    if (k < 4) {
      c = 0x4E00 + r.below(0x5000);
    } else if (k < 6) {
      c = 0x1F600 + r.below(0x50);
    } else if (k < 8) {
      c = 0xC0 + r.below(0x40);
    } else if (k < 9) {
      c = U' ';
    } else {
      c = U'a' + r.below(26);
    }
    put_utf8(s, c);
    // The CJK and emoji ranges, k below 6, take two columns each, the others one.
    col += (k < 6) ? 2 : 1;
    // The limit is drawn again for each character, so lines break at varying widths from 70
    // columns up.
    if (col >= 70 + r.below(20)) {
      s += "\r\n";
      col = 0;
    }
  }
  return s;
}

// Cursor movement, erase and mode sequences mixed with short text.
inline std::string csi(std::size_t size = kDefaultSize) {
  Rng r(3);
  std::string s;
  s.reserve(size + 128);
  while (s.size() < size) {
    // Draws 7 to 9 fall to the default, so about three in ten passes add text.
    switch (r.below(10)) {
      case 0:
        s += "\x1b[" + std::to_string(1 + r.below(40)) + ";" + std::to_string(1 + r.below(120)) + "H";
        break;
      case 1:
        s += "\x1b[" + std::to_string(1 + r.below(5)) + "ABCD"[r.below(4)];
        break;
      case 2:
        s += "\x1b[K";
        break;
      case 3:
        s += r.below(20) == 0 ? "\x1b[2J" : "\x1b[1K";
        break;
      case 4:
        s += r.below(2) ? "\x1b[?25l" : "\x1b[?25h";
        break;
      case 5:
        s += "\x1b[" + std::to_string(1 + r.below(4)) + "X";
        break;
      case 6:
        s += "\x1b[?2004h";
        break;
      default: {
        unsigned len = 3 + r.below(12);
        for (unsigned i = 0; i < len; ++i) s.push_back(char('a' + r.below(26)));
        break;
      }
    }
    if (r.below(16) == 0) s += "\r\n";
  }
  return s;
}

// A 256-colour or true-colour SGR before every character.
inline std::string colors(std::size_t size = kDefaultSize) {
  Rng r(4);
  std::string s;
  s.reserve(size + 128);
  unsigned col = 0;
  while (s.size() < size) {
    if (r.below(2)) {
      s += "\x1b[38;5;" + std::to_string(r.below(256)) + "m";
    } else {
      s += "\x1b[38;2;" + std::to_string(r.below(256)) + ";" + std::to_string(r.below(256)) + ";" +
           std::to_string(r.below(256)) + "m";
    }
    s.push_back(char(0x21 + r.below(94)));
    // Colours are reset at the end of each 80-character line, before the break.
    if (++col == 80) {
      s += "\x1b[0m\r\n";
      col = 0;
    }
  }
  return s;
}

// "y\n" repeated.
inline std::string scroll(std::size_t size = kDefaultSize) {
  std::string s;
  s.reserve(size + 2);
  while (s.size() < size) s += "y\n";
  return s;
}

struct Named {
  const char* name;
  std::string bytes;
};

inline std::vector<Named> all(std::size_t size = kDefaultSize) {
  return {{"ascii", ascii(size)},
          {"unicode", unicode(size)},
          {"csi", csi(size)},
          {"colors", colors(size)},
          {"scroll", scroll(size)}};
}

}  // namespace corvel::core::corpus
