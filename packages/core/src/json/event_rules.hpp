#pragma once

// What both JSON roads of the session events hold to, so that the daemon's text and the
// page's values agree on what they refuse and on what they repair.

#include <corvel/core/records.hpp>

#include <string_view>

namespace corvel::core {

// A record that lists its fields (records.hpp): both writers write it as a JSON object.
struct AnyField {
  template <typename V>
  void operator()(std::string_view, const V&) const {}
};
template <typename R>
concept FieldRecord = requires(const R& r) {
  r.fields(AnyField{});
};

// Paths are kept as the system gave them; one that is not UTF-8 cannot be put in JSON text
// without changing it, so an event carrying one is refused instead.
bool event_paths_valid(const SessionEvent& ev);

// A cell's character, or U+FFFD where it is not a Unicode scalar value, so the text stays
// valid.
inline char32_t json_scalar(char32_t ch) {
  return ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF) ? char32_t{0xFFFD} : ch;
}

const char* cursor_style_name(CursorStyle style);

}  // namespace corvel::core
