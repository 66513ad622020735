/*
 * Stateless helpers for wall-clock time, system error text, UTF-8 and percent-escapes.
 * decode_utf8_at is the strict decoder that validation, lossy conversion and trimming step through
 * text with; it returns 0 on malformed bytes, and each caller decides whether to fail, substitute
 * or stop. percent_decode works on bytes alone, so its result need not be valid UTF-8.
 */
#include <corvel/base/util.hpp>

#include <chrono>
#include <cstring>

namespace corvel::core {

std::int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, reported as 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The zero width space U+200B lies just past this range and does not count as whitespace.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Requires pos < s.size(). Returns the bytes used (1 to 4) and sets out, or returns 0 and sets
// bad_len to the bytes to skip; the other output is left untouched in each case.
std::size_t decode_utf8_at(std::string_view s, std::size_t pos, char32_t& out, std::size_t& bad_len) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // E0 followed by less than A0 would be an overlong form of a value below 0x800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    // F4 followed by more than 8F would pass U+10FFFF, the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad_len = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // Input cut short counts as malformed: E2 82 at the end stops at i = 2, so bad_len is 2.
    if (pos + i >= s.size()) break;
    unsigned char b = byte(pos + i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
    cp = cp << 6 | (b & 0x3F);
  }
  if (i <= need) {
    bad_len = i;  // the lead byte and every valid continuation so far
    return 0;
  }
  out = cp;
  return need + 1;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  char32_t c;
  std::size_t bad;
  while (i < s.size()) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // A set high bit marks a non-ASCII byte somewhere in the eight; the decoder then takes one
      // character before the fast path is tried again.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // The fast path may have used up the text exactly, and decoding at the end would read past it.
    if (i >= s.size()) break;
    std::size_t n = decode_utf8_at(s, i, c, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  char32_t c;
  std::size_t bad;
  while (i < s.size()) {
    std::size_t n = decode_utf8_at(s, i, c, bad);
    if (n == 0) {
      // One U+FFFD replaces the whole bad run: E2 82 41 becomes U+FFFD and "A". bad_len is at
      // least 1, so the loop moves on.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

// The result is a view into s and lives no longer than its storage. Malformed bytes stop the
// trimming and are kept.
std::string_view trim_unicode_whitespace(std::string_view s) {
  char32_t c;
  std::size_t bad;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t n = decode_utf8_at(s, start, c, bad);
    if (n == 0 || !is_unicode_whitespace(c)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    std::size_t n = decode_utf8_at(s, b, c, bad);
    // The character must end exactly at end. In 20 80 the step back lands on the space, but it
    // decodes to one byte of two, so the stray 80 stays.
    if (n == 0 || b + n != end || !is_unicode_whitespace(c)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own increment this passes the whole escape. Output is not decoded again:
        // "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    // A percent sign without two hex digits after it is copied literally, and the next character
    // is examined afresh: "%%41" gives "%A".
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace corvel::core
