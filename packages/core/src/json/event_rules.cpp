#include "json/event_rules.hpp"

#include <corvel/base/util.hpp>

namespace corvel::core {
namespace {

// Walks a record's fields and the records inside it, looking at the paths.
struct PathCheck {
  bool ok = true;
  template <typename V>
  void operator()(std::string_view, const V& v) {
    if constexpr (std::is_same_v<V, field::Path>)
      ok = ok && is_valid_utf8(v.value);
    else if constexpr (FieldRecord<V>)
      v.fields(*this);
  }
};

}  // namespace

bool event_paths_valid(const SessionEvent& ev) {
  PathCheck check;
  std::visit([&](const auto& e) { e.fields(check); }, ev);
  return check.ok;
}

const char* cursor_style_name(CursorStyle s) {
  switch (s) {
    case CursorStyle::Underline:
      return "Underline";
    case CursorStyle::Bar:
      return "Bar";
    default:
      return "Block";
  }
}

}  // namespace corvel::core
