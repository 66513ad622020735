// The daemon road: compact JSON text written by hand, since every output event and grid
// diff goes through it.

#include <corvel/base/util.hpp>
#include <corvel/core/json.hpp>

#include "json/event_rules.hpp"

#include <charconv>
#include <concepts>

namespace corvel::core {
namespace {

template <typename Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

template <typename Int>
void append_opt_int(std::string& out, const std::optional<Int>& v) {
  if (v)
    append_int(out, *v);
  else
    out += "null";
}

void append_uuid(std::string& out, const Uuid& u) {
  out.push_back('"');
  u.append_to(out);
  out.push_back('"');
}

void append_color(std::string& out, const CellColor& c) {
  switch (c.tag) {
    case CellColor::Indexed:
      out += "{\"type\":\"indexed\",\"n\":";
      append_int(out, c.v0);
      out.push_back('}');
      return;
    case CellColor::Rgb:
      out += "{\"type\":\"rgb\",\"r\":";
      append_int(out, c.v0);
      out += ",\"g\":";
      append_int(out, c.v1);
      out += ",\"b\":";
      append_int(out, c.v2);
      out.push_back('}');
      return;
    default:
      out += "{\"type\":\"default\"}";
  }
}

// One cell's character as a JSON string.
void append_ch(std::string& out, char32_t ch) {
  ch = json_scalar(ch);
  if (ch >= 0x20 && ch < 0x80 && ch != '"' && ch != '\\') {
    out.push_back('"');
    out.push_back(static_cast<char>(ch));
    out.push_back('"');
    return;
  }
  std::string tmp;
  append_utf8(tmp, ch);
  append_json_string(out, tmp);
}

void append_cells(std::string& out, const std::vector<Cell>& cells) {
  out.push_back('[');
  bool first = true;
  for (const Cell& c : cells) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"ch\":";
    append_ch(out, c.ch);
    out += ",\"fg\":";
    append_color(out, c.fg);
    out += ",\"bg\":";
    append_color(out, c.bg);
    out += ",\"attrs\":";
    append_int(out, c.attrs);
    out.push_back('}');
  }
  out.push_back(']');
}

// Text fields other than paths come from text the core decoded itself, so they are valid
// UTF-8; a caller that hands raw bytes anyway gets them decoded lossily rather than an
// invalid JSON text.
void append_text(std::string& out, std::string_view text) {
  if (is_valid_utf8(text))
    append_json_string(out, text);
  else
    append_json_string(out, utf8_lossy(text));
}

}  // namespace

void append_grid_diff_json(std::string& out, const GridDiff& d) {
  std::size_t cells = 0;
  for (const auto& r : d.rows) cells += r.cells.size();
  for (const auto& r : d.scrollback_appended) cells += r.size();
  out.reserve(out.size() + cells * 72 + 256);  // a plain cell's JSON is 68 bytes
  out += "{\"seq\":";
  append_int(out, d.seq);
  out += ",\"rows\":[";
  for (std::size_t i = 0; i < d.rows.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"row\":";
    append_int(out, d.rows[i].row);
    out += ",\"cells\":";
    append_cells(out, d.rows[i].cells);
    out.push_back('}');
  }
  out += "],\"scrollback_appended\":[";
  for (std::size_t i = 0; i < d.scrollback_appended.size(); ++i) {
    if (i) out.push_back(',');
    append_cells(out, d.scrollback_appended[i]);
  }
  out += "],\"cursor\":{\"row\":";
  append_int(out, d.cursor.row);
  out += ",\"col\":";
  append_int(out, d.cursor.col);
  out += d.cursor.visible ? ",\"visible\":true,\"style\":\"" : ",\"visible\":false,\"style\":\"";
  out += cursor_style_name(d.cursor.style);
  out += "\"},\"size\":[";
  append_int(out, d.size.rows);
  out.push_back(',');
  append_int(out, d.size.cols);
  out += "],\"title\":";
  if (d.title)
    append_text(out, *d.title);
  else
    out += "null";
  out += d.snapshot ? ",\"snapshot\":true,\"scrolled_rows\":" : ",\"snapshot\":false,\"scrolled_rows\":";
  append_int(out, d.scrolled_rows);
  out.push_back('}');
}

namespace {

// Writes a record's fields as `"key":value`, a comma before each but the first. The keys are
// the records' own identifiers, which need no escaping.
struct FieldWriter {
  std::string& out;
  bool first;

  template <typename V>
  void operator()(std::string_view key, const V& v) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out += key;
    out += "\":";
    put(v);
  }

  void put(const std::vector<std::uint8_t>& bytes) { append_json_byte_array(out, bytes); }
  void put(const GridDiff& diff) { append_grid_diff_json(out, diff); }
  void put(const Uuid& u) { append_uuid(out, u); }
  void put(const SessionId& id) { append_uuid(out, id.uuid); }
  void put(AgentKind kind) {
    out.push_back('"');
    out += agent_kind_name(kind);
    out.push_back('"');
  }
  void put(field::Text t) { append_text(out, t.value); }
  void put(field::OptText t) {
    if (t.value)
      append_text(out, *t.value);
    else
      out += "null";
  }
  void put(field::Path p) { append_json_string(out, p.value); }
  template <std::integral Int>
  void put(Int v) {
    append_int(out, v);
  }
  template <std::integral Int>
  void put(const std::optional<Int>& v) {
    append_opt_int(out, v);
  }
  template <FieldRecord R>
  void put(const R& record) {
    out.push_back('{');
    record.fields(FieldWriter{out, true});
    out.push_back('}');
  }
};

}  // namespace

std::expected<void, std::string> append_event_json(std::string& out, const SessionEvent& ev) {
  if (!event_paths_valid(ev)) return std::unexpected(std::string(kInvalidPathMessage));
  out += "{\"type\":\"";
  out += session_event_tag(ev);
  out.push_back('"');
  std::visit([&](const auto& e) { e.fields(FieldWriter{out, false}); }, ev);
  out.push_back('}');
  return {};
}

std::expected<std::string, std::string> event_to_json_text(const SessionEvent& ev) {
  std::string out;
  auto r = append_event_json(out, ev);
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace corvel::core
