/*
 * Lowercases UTF-8 text and compares or renders paths as text. lower_full first splits its input
 * into units, since the lowercase form of a capital sigma depends on the characters around it, and
 * then writes the output unit by unit; bytes that are not valid UTF-8 pass through unchanged. The
 * path functions work on path components or raw path bytes and share no state with the lowering.
 */
#include <corvel/app/text.hpp>

#include <corvel/base/paths.hpp>
#include <corvel/base/util.hpp>

#include <utf8proc.h>

#include <vector>

namespace corvel::app {
namespace {

// This lies above U+10FFFF, the last code point, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Both ends are inclusive; a single character is written with lo equal to hi.
struct Range {
  char32_t lo, hi;
};

// Other_Lowercase and Other_Uppercase (PropList.txt): cased although not of a letter case
// category.
constexpr Range kOtherCased[] = {
    {0x00AA, 0x00AA},   {0x00BA, 0x00BA},   {0x02B0, 0x02B8},   {0x02C0, 0x02C1},   {0x02E0, 0x02E4},
    {0x0345, 0x0345},   {0x037A, 0x037A},   {0x10FC, 0x10FC},   {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},
    {0x1D9B, 0x1DBF},   {0x2071, 0x2071},   {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2170, 0x217F},
    {0x2160, 0x216F},   {0x24B6, 0x24E9},   {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},   {0xA770, 0xA770},
    {0xA7F2, 0xA7F4},   {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},   {0xAB69, 0xAB69},   {0x10780, 0x10780},
    {0x10783, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1E030, 0x1E06D}, {0x1F130, 0x1F149},
    {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
};

// Word_Break MidLetter, MidNumLet and Single_Quote: case-ignorable by that rule.
constexpr char32_t kIgnorablePunct[] = {0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F, 0x05F4, 0x2018, 0x2019,
                                        0x2024, 0x2027, 0xFE13, 0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};

// A character can be both cased and case-ignorable, such as U+02B0. The sigma scan tests for
// ignorable first, so such a character is skipped and does not count as a cased neighbour.
bool is_cased(char32_t c) {
  if (c == kInvalid) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      break;
  }
  for (const auto& r : kOtherCased)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

// An invalid byte is neither ignorable nor cased, so it ends the sigma scan on its side and counts
// as no letter there.
bool is_case_ignorable(char32_t c) {
  if (c == kInvalid) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  for (char32_t p : kIgnorablePunct)
    if (c == p) return true;
  return false;
}

struct Unit {
  char32_t c;       // kInvalid for a byte that starts no character
  std::size_t pos;  // byte offset
  std::size_t len;  // byte length
};

}  // namespace

std::string lower_full(std::string_view text) {
  bool ascii = true;
  for (unsigned char b : text)
    if (b >= 0x80) {
      ascii = false;
      break;
    }
  // ASCII text needs no decoding and holds no sigma, so a bytewise pass gives the same result.
  if (ascii) {
    std::string out(text);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }

  std::vector<Unit> units;
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t bad;
    // A return of 0 means that no character starts at i; bad then holds the number of bytes to
    // step over, and the unit keeps their position so that they can be copied as they were.
    std::size_t n = core::decode_utf8_at(text, i, c, bad);
    if (n == 0) {
      units.push_back({kInvalid, i, bad});
      i += bad;
    } else {
      units.push_back({c, i, n});
      i += n;
    }
  }

  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < units.size(); ++k) {
    const Unit& u = units[k];
    if (u.c == kInvalid) {
      out.append(text.substr(u.pos, u.len));
    } else if (u.c == 0x0130) {
      // U+0130 lowers to two code points, i and the combining dot U+0307, which the one-to-one
      // utf8proc_tolower below cannot return.
      out += "i\xCC\x87";
    } else if (u.c == 0x03A3) {
      // Final_Sigma: a cased letter before (case-ignorable ones skipped), none after.
      std::size_t b = k;
      while (b > 0 && is_case_ignorable(units[b - 1].c)) --b;
      // In "ΟΔΟΣ" the last letter has a cased letter before it and none after, so it becomes the
      // final form U+03C2 (CF 82). In "ΣΑ" nothing precedes the sigma, so it becomes U+03C3 (CF
      // 83).
      bool before = b > 0 && is_cased(units[b - 1].c);
      std::size_t a = k + 1;
      while (a < units.size() && is_case_ignorable(units[a].c)) ++a;
      bool after = a < units.size() && is_cased(units[a].c);
      out += (before && !after) ? "\xCF\x82" : "\xCF\x83";
    } else {
      core::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(u.c))));
    }
  }
  return out;
}

// Compares whole components, not characters: "/a/b" is a prefix of "/a/b/c" but not of "/a/bc". An
// absolute path never matches a relative prefix.
bool path_starts_with(std::string_view path, std::string_view prefix) {
  const core::PathComponents a = core::path_components(path), b = core::path_components(prefix);
  if (a.absolute != b.absolute) return false;
  if (b.parts.size() > a.parts.size()) return false;
  for (std::size_t i = 0; i < b.parts.size(); ++i)
    if (a.parts[i] != b.parts[i]) return false;
  return true;
}

// The result is for display or messages: bytes that are not UTF-8 are replaced, so it may not name
// the same file again.
std::string path_text(const std::filesystem::path& path) {
  return core::utf8_lossy(path.native());
}

std::string path_text(std::string_view path_bytes) {
  return core::utf8_lossy(path_bytes);
}

}  // namespace corvel::app
