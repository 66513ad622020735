#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvel::core {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads before it.
std::int64_t now_ms();

// "<system message> (os error N)", the form every operating-system cause takes in messages.
std::string os_error_text(int err);

// Removes leading and trailing Unicode White_Space (ASCII space, TAB..CR, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). U+200B and U+FEFF are
// not White_Space and stay. Invalid UTF-8 is left untouched where it stands.
std::string_view trim_unicode_whitespace(std::string_view text);
bool is_unicode_whitespace(char32_t c);

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each maximal invalid subpart with one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of one scalar value.
void append_utf8(std::string& out, char32_t c);

// Decodes one UTF-8 scalar at `pos`; returns its length, or 0 for an invalid subpart (then
// `bad_len` is set to the length of the maximal invalid subpart, at least 1).
std::size_t decode_utf8_at(std::string_view bytes, std::size_t pos, char32_t& out, std::size_t& bad_len);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// Replaces every "%XX" (two hex digits) by its byte; anything else, a lone or malformed "%"
// included, stays as it is. The result is raw bytes and need not be UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace corvel::core
