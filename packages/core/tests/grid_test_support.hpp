#pragma once

// Small helpers shared by the grid tests.

#include <corvel/core/grid.hpp>
#include <corvel/core/parser.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace corvel::core::testing {

// Parses `bytes` and applies every op in order, as the session pump does.
inline void feed(Grid& g, std::string_view bytes) {
  Parser p;
  std::vector<TermOp> ops;
  p.feed(bytes, ops);
  for (const auto& op : ops) g.apply(op);
}

inline std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(char(c));
  } else if (c < 0x800) {
    s += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
  } else if (c < 0x10000) {
    s += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
  } else {
    s += {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)),
          char(0x80 | (c & 0x3F))};
  }
  return s;
}

// The row's characters; a WideCont cell shows as nothing, so "中" reads as one character.
inline std::string text(std::span<const Cell> row) {
  std::string s;
  for (const auto& c : row)
    if (!(c.attrs & kAttrWideCont)) s += utf8(c.ch);
  return s;
}
inline std::string text(const Grid& g, std::uint16_t r) {
  return text(g.row(r));
}
inline std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

inline std::vector<std::uint32_t> diff_rows(const GridDiff& d) {
  std::vector<std::uint32_t> out;
  for (const auto& r : d.rows) out.push_back(r.row);
  return out;
}

}  // namespace corvel::core::testing
