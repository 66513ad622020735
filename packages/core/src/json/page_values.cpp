// The application road: the events as nlohmann::json values for the page.

#include <corvel/base/util.hpp>
#include <corvel/core/json.hpp>

#include "json/event_rules.hpp"

#include <concepts>

namespace corvel::core {
namespace {

using nlohmann::json;

// Unused components get no key: an indexed colour carries n but no r, g or b, and an unrecognised
// tag is written as the default colour.
json color_value(const CellColor& c) {
  json o = json::object();
  switch (c.tag) {
    case CellColor::Indexed:
      o["type"] = "indexed";
      o["n"] = c.v0;
      break;
    case CellColor::Rgb:
      o["type"] = "rgb";
      o["r"] = c.v0;
      o["g"] = c.v1;
      o["b"] = c.v2;
      break;
    default:
      o["type"] = "default";
  }
  return o;
}

std::string ch_text(char32_t ch) {
  std::string s;
  // The replacement must come before the encoding: 0xD800, a lone surrogate, turns into U+FFFD and
  // so into the bytes EF BF BD.
  append_utf8(s, json_scalar(ch));
  return s;
}

json cells_value(const std::vector<Cell>& cells) {
  json a = json::array();
  for (const Cell& c : cells) {
    a.push_back(json{{"ch", ch_text(c.ch)}, {"fg", color_value(c.fg)}, {"bg", color_value(c.bg)}, {"attrs", c.attrs}});
  }
  return a;
}

template <typename Int>
json opt_value(const std::optional<Int>& v) {
  return v ? json(*v) : json(nullptr);
}

// Valid text is copied as it is; invalid text is repaired here because nlohmann's dump throws on
// it by default.
std::string text_value(const std::string& s) {
  return is_valid_utf8(s) ? s : utf8_lossy(s);
}

json grid_diff_value(const GridDiff& d) {
  json rows = json::array();
  for (const RowDiff& r : d.rows) rows.push_back(json{{"row", r.row}, {"cells", cells_value(r.cells)}});
  json sb = json::array();
  for (const auto& line : d.scrollback_appended) sb.push_back(cells_value(line));
  return json{{"seq", d.seq},
              {"rows", std::move(rows)},
              {"scrollback_appended", std::move(sb)},
              {"cursor",
               {{"row", d.cursor.row},
                {"col", d.cursor.col},
                {"visible", d.cursor.visible},
                {"style", cursor_style_name(d.cursor.style)}}},
              {"size", json::array({d.size.rows, d.size.cols})},
              {"title", d.title ? json(text_value(*d.title)) : json(nullptr)},
              {"snapshot", d.snapshot},
              {"scrolled_rows", d.scrolled_rows}};
}

// Sets a record's fields on a JSON object, whose keys keep their own order.
struct FieldValues {
  // A reference, so this struct can be passed by value or as a temporary and still fill the
  // caller's object, which must outlive it.
  json& o;

  template <typename V>
  void operator()(std::string_view key, const V& v) {
    // Overload resolution on the field's type picks the conversion, so a new kind of field needs a
    // value overload below. A repeated key overwrites the earlier value.
    o[std::string(key)] = value(v);
  }

  static json value(const std::vector<std::uint8_t>& bytes) { return bytes; }
  // Being a non-template exact match, this is preferred over the FieldRecord template.
  static json value(const GridDiff& diff) { return grid_diff_value(diff); }
  static json value(const Uuid& u) { return u.to_string(); }
  static json value(const SessionId& id) { return id.to_string(); }
  static json value(AgentKind kind) { return agent_kind_name(kind); }
  static json value(field::Text t) { return text_value(t.value); }
  static json value(field::OptText t) { return t.value ? json(text_value(*t.value)) : json(nullptr); }
  // Stored without repair; event_to_json_value has already refused events whose paths are not
  // UTF-8.
  static json value(field::Path p) { return p.value; }
  // bool is integral too and stays a JSON true or false.
  template <std::integral Int>
  static json value(Int v) {
    return v;
  }
  template <std::integral Int>
  static json value(const std::optional<Int>& v) {
    return opt_value(v);
  }
  template <FieldRecord R>
  static json value(const R& record) {
    // A nested record gets an object of its own, filled by the same visitor, so records can nest
    // to any depth.
    json o = json::object();
    record.fields(FieldValues{o});
    return o;
  }
};

}  // namespace

std::expected<json, std::string> event_to_json_value(const SessionEvent& ev) {
  // Checked before anything is built, so a refused event yields the message and no partial value.
  if (!event_paths_valid(ev)) return std::unexpected(std::string(kInvalidPathMessage));
  json o = json::object();
  o["type"] = session_event_tag(ev);
  std::visit([&](const auto& e) { e.fields(FieldValues{o}); }, ev);
  return o;
}

}  // namespace corvel::core
