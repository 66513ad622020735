// The daemon road: compact JSON text written by hand, since every output event and grid
// diff goes through it.

#include <corvel/base/util.hpp>
#include <corvel/core/json.hpp>

#include "json/event_rules.hpp"

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstring>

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

// The cells are most of a grid diff's text: each is written straight into room made for a
// whole row at once, its numbers copied from tables rather than formatted.

// Every number below 1000 as text: `digits` of them at `text`, and as three digits with
// leading zeros at `padded` (the low part of a larger number).
struct CellNumberTexts {
  char text[1000][4];
  char padded[1000][4];
  std::uint8_t digits[1000];
  constexpr CellNumberTexts() : text{}, padded{}, digits{} {
    for (int v = 0; v < 1000; ++v) {
      padded[v][0] = static_cast<char>('0' + v / 100);
      padded[v][1] = static_cast<char>('0' + v / 10 % 10);
      padded[v][2] = static_cast<char>('0' + v % 10);
      const int n = v >= 100 ? 3 : v >= 10 ? 2 : 1;
      for (int i = 0; i < n; ++i) text[v][i] = padded[v][3 - n + i];
      digits[v] = static_cast<std::uint8_t>(n);
    }
  }
};
constexpr CellNumberTexts kCellNumbers;

// The longest text one cell can take: its character escaped as \uXXXX, both colours rgb with
// three-digit parts, five digits of attributes, and the comma before it.
constexpr std::size_t kMaxCellText = sizeof(R"({"ch":"\u0000","fg":,"bg":,"attrs":65535})") - 1 +
                                     2 * (sizeof(R"({"type":"rgb","r":255,"g":255,"b":255})") - 1) + 1;

template <std::size_t N>
inline char* put_literal(char* p, const char (&lit)[N]) {
  std::memcpy(p, lit, N - 1);
  return p + N - 1;
}

inline char* put_small(char* p, unsigned v) {  // v < 1000
  std::memcpy(p, kCellNumbers.text[v], 4);
  return p + kCellNumbers.digits[v];
}

inline char* put_u16(char* p, std::uint16_t v) {
  if (v < 1000) return put_small(p, v);
  p = put_small(p, v / 1000u);
  std::memcpy(p, kCellNumbers.padded[v % 1000u], 4);
  return p + 3;
}

inline char* put_color(char* p, const CellColor& c) {
  switch (c.tag) {
    case CellColor::Indexed:
      p = put_literal(p, R"({"type":"indexed","n":)");
      p = put_small(p, c.v0);
      *p++ = '}';
      return p;
    case CellColor::Rgb:
      p = put_literal(p, R"({"type":"rgb","r":)");
      p = put_small(p, c.v0);
      p = put_literal(p, R"(,"g":)");
      p = put_small(p, c.v1);
      p = put_literal(p, R"(,"b":)");
      p = put_small(p, c.v2);
      *p++ = '}';
      return p;
    default:
      return put_literal(p, R"({"type":"default"})");
  }
}

// One cell's character as a JSON string: escaped as append_json_string escapes text, the rest
// as UTF-8.
inline char* put_ch(char* p, char32_t ch) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  ch = json_scalar(ch);
  *p++ = '"';
  if (ch >= 0x80) {
    if (ch < 0x800) {
      *p++ = static_cast<char>(0xC0 | (ch >> 6));
    } else {
      if (ch < 0x10000) {
        *p++ = static_cast<char>(0xE0 | (ch >> 12));
      } else {
        *p++ = static_cast<char>(0xF0 | (ch >> 18));
        *p++ = static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
      }
      *p++ = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    }
    *p++ = static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch >= 0x20 && ch != '"' && ch != '\\') {
    *p++ = static_cast<char>(ch);
  } else {
    *p++ = '\\';
    switch (ch) {
      case '"':
      case '\\':
        *p++ = static_cast<char>(ch);
        break;
      case '\b':
        *p++ = 'b';
        break;
      case '\f':
        *p++ = 'f';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\r':
        *p++ = 'r';
        break;
      case '\t':
        *p++ = 't';
        break;
      default:
        p = put_literal(p, "u00");
        *p++ = kHexDigits[ch >> 4];
        *p++ = kHexDigits[ch & 0xF];
    }
  }
  *p++ = '"';
  return p;
}

// The cells are written a run at a time into room on the stack for the run's longest text,
// then copied to the event's text, which so grows as its own reserve says.
void append_cells(std::string& out, const std::vector<Cell>& cells) {
  constexpr std::size_t kCellsPerRun = 32;
  char room[kCellsPerRun * kMaxCellText + 1];
  out.push_back('[');
  for (std::size_t i = 0; i < cells.size(); i += kCellsPerRun) {
    char* p = room;
    if (i != 0) *p++ = ',';
    const std::size_t end = std::min(cells.size(), i + kCellsPerRun);
    for (std::size_t k = i; k < end; ++k) {
      const Cell& c = cells[k];
      if (k != i) *p++ = ',';
      p = put_literal(p, R"({"ch":)");
      p = put_ch(p, c.ch);
      p = put_literal(p, R"(,"fg":)");
      p = put_color(p, c.fg);
      p = put_literal(p, R"(,"bg":)");
      p = put_color(p, c.bg);
      p = put_literal(p, R"(,"attrs":)");
      p = put_u16(p, c.attrs);
      *p++ = '}';
    }
    out.append(room, static_cast<std::size_t>(p - room));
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
