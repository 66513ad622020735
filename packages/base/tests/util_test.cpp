#include <corvel/base/util.hpp>

#include <gtest/gtest.h>

#include <cerrno>

using namespace corvel::core;

TEST(Util, ClockAndOsErrorText) {
  EXPECT_GT(now_ms(), 1'600'000'000'000);
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(ENOTDIR), "Not a directory (os error 20)");
}

TEST(Util, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  a b\t\n", "a b"},
      {"\u3000N\u00A0", "N"},
      {"\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205Fx\u3000", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not White_Space
      {"\uFEFFx", "\uFEFFx"},
      {"\u3000\u3000", ""},
      {"\xFF \xFE", "\xFF \xFE"},  // invalid bytes stay where they are
      {" \xE3\x80", "\xE3\x80"},   // a truncated U+3000 is not whitespace
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(Util, Utf8ValidationAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain ascii text that is long enough", true, "plain ascii text that is long enough"},
      {"\u00e9\u4e2d\U0001F600", true, "\u00e9\u4e2d\U0001F600"},
      {"\xC0\x80", false, "\uFFFD\uFFFD"},                      // overlong NUL
      {"\xE0\x80\x80", false, "\uFFFD\uFFFD\uFFFD"},            // overlong, lead byte alone is the subpart
      {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"a\xE2\x82", false, "a\uFFFD"},                          // truncated: one replacement for the maximal subpart
      {"\xE2\x82z", false, "\uFFFDz"},
      {"\xF0\x9F\x98", false, "\uFFFD"},
      {"\x80\xBF", false, "\uFFFD\uFFFD"},  // stray continuations
      {"\xFF", false, "\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}
