/*
 * Turns session events into JSON by two roads and reads two kinds of JSON back. The append_*
 * functions write compact text straight into the caller's string, while the *_value functions
 * build nlohmann values with the same keys and the same null and repair rules, so a field changed
 * on one road needs the same change on the other. Both event entry points check the paths first,
 * then pick the payload by the variant's type. In the other direction, one strict scanner recovers
 * terminal bytes from event text, and a reader fills SpawnOpts field by field, stopping at the
 * first error. No state is shared between calls.
 */
#include <corvel/core/json.hpp>
#include <corvel/core/json_args.hpp>
#include <corvel/base/util.hpp>

#include <charconv>
#include <cstring>

namespace corvel::core {
namespace {

using nlohmann::json;

template <typename Int>
void append_int(std::string& out, Int v) {
  // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
  // room and its error code can be dropped. It writes no terminator, hence the length taken from
  // end.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

// An absent value is written as null rather than left out, so the key is present either way.
template <typename Int>
void append_opt_int(std::string& out, const std::optional<Int>& v) {
  if (v) append_int(out, *v);
  else out += "null";
}

void append_uuid(std::string& out, const Uuid& u) {
  out.push_back('"');
  u.append_to(out);
  out.push_back('"');
}

// The tag decides which components are read: Indexed takes v0 alone, Rgb all three. Indexed with
// v0 = 5 gives {"type":"indexed","n":5}. A tag that is neither falls to the default colour, so the
// output is an object in each case.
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

// One cell's character as a JSON string. Anything that is not a scalar value is written as
// U+FFFD so the text stays valid.
void append_ch(std::string& out, char32_t ch) {
  if (ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) ch = 0xFFFD;
  // Printable ASCII needs no escaping and goes out without a temporary string, which matters
  // because this runs once per cell. Quote and backslash are held back for escaping; 0x7F passes,
  // as JSON allows it unescaped.
  if (ch >= 0x20 && ch < 0x80 && ch != '"' && ch != '\\') {
    out.push_back('"');
    out.push_back(static_cast<char>(ch));
    out.push_back('"');
    return;
  }
  // The rest, control characters and non-ASCII, becomes UTF-8 first, and append_json_string then
  // adds the quotes and escapes.
  std::string tmp;
  append_utf8(tmp, ch);
  append_json_string(out, tmp);
}

// An empty row gives []. The comma goes before each cell but the first, so none trails.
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

// A style other than Underline or Bar is reported as Block, so the result is never null.
const char* cursor_style_name(CursorStyle s) {
  switch (s) {
    case CursorStyle::Underline: return "Underline";
    case CursorStyle::Bar: return "Bar";
    default: return "Block";
  }
}

// Text fields other than paths come from text the core decoded itself, so they are valid
// UTF-8; a caller that hands raw bytes anyway gets them decoded lossily rather than an
// invalid JSON text.
void append_text(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) append_json_string(out, text);
  else append_json_string(out, utf8_lossy(text));
}

void append_block(std::string& out, const CommandBlock& b) {
  out += "{\"id\":";
  append_uuid(out, b.id);
  out += ",\"session_id\":";
  append_uuid(out, b.session_id.uuid);
  out += ",\"command\":";
  append_text(out, b.command);
  out += ",\"cwd\":";
  // Unlike the command, the path is written with no UTF-8 check or repair: append_event_json has
  // already refused the event if paths_valid failed. A new caller must make that check itself.
  append_json_string(out, b.cwd);
  out += ",\"started_at_ms\":";
  append_int(out, b.started_at_ms);
  out += ",\"ended_at_ms\":";
  append_opt_int(out, b.ended_at_ms);
  out += ",\"exit_code\":";
  append_opt_int(out, b.exit_code);
  out += ",\"prompt_row\":";
  append_int(out, b.prompt_row);
  out += ",\"output_start_row\":";
  append_opt_int(out, b.output_start_row);
  out += ",\"output_end_row\":";
  append_opt_int(out, b.output_end_row);
  out.push_back('}');
}

void append_run(std::string& out, const AgentRun& r) {
  out += "{\"id\":";
  append_uuid(out, r.id);
  out += ",\"session_id\":";
  append_uuid(out, r.session_id.uuid);
  out += ",\"block_id\":";
  append_uuid(out, r.block_id);
  out += ",\"kind\":\"";
  // The name goes between literal quotes unescaped, so agent_kind_name must not return text
  // holding a quote, a backslash or a control character.
  out += agent_kind_name(r.kind);
  out += "\",\"command\":";
  append_text(out, r.command);
  out += ",\"cwd\":";
  append_json_string(out, r.cwd);
  out += ",\"branch\":";
  if (r.branch) append_text(out, *r.branch);
  else out += "null";
  out += ",\"started_at_ms\":";
  append_int(out, r.started_at_ms);
  out += ",\"ended_at_ms\":";
  append_opt_int(out, r.ended_at_ms);
  out += ",\"exit_code\":";
  append_opt_int(out, r.exit_code);
  out += ",\"transcript_path\":";
  append_json_string(out, r.transcript_path);
  out.push_back('}');
}

// Looks at the path fields of block and run events; any other alternative passes. A new event or
// record field holding a path has to be added here, or its bytes reach the writers unchecked.
bool paths_valid(const SessionEvent& ev) {
  if (auto* b = std::get_if<event::BlockStarted>(&ev)) return is_valid_utf8(b->block.cwd);
  if (auto* b = std::get_if<event::BlockFinished>(&ev)) return is_valid_utf8(b->block.cwd);
  if (auto* r = std::get_if<event::AgentRunStarted>(&ev))
    return is_valid_utf8(r->run.cwd) && is_valid_utf8(r->run.transcript_path);
  if (auto* r = std::get_if<event::AgentRunFinished>(&ev))
    return is_valid_utf8(r->run.cwd) && is_valid_utf8(r->run.transcript_path);
  return true;
}

// ---- application road -------------------------------------------------------------

json color_value(const CellColor& c) {
  // nlohmann::json keeps object keys sorted by default, so dumped text can order them differently
  // from append_color, with the same content.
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

// Returns bare UTF-8 without quotes or escapes; nlohmann adds those when the value is dumped.
std::string ch_text(char32_t ch) {
  if (ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) ch = 0xFFFD;
  std::string s;
  append_utf8(s, ch);
  return s;
}

json cells_value(const std::vector<Cell>& cells) {
  json a = json::array();
  for (const Cell& c : cells) {
    // A braced list whose elements are all pairs starting with a string becomes an object in
    // nlohmann, not an array of arrays.
    a.push_back(json{{"ch", ch_text(c.ch)}, {"fg", color_value(c.fg)}, {"bg", color_value(c.bg)}, {"attrs", c.attrs}});
  }
  return a;
}

template <typename Int>
json opt_value(const std::optional<Int>& v) {
  // Both arms are wrapped in json because the conditional operator needs one common type.
  return v ? json(*v) : json(nullptr);
}

// nlohmann's dump throws on invalid UTF-8 by default, so bad text is repaired before it enters a
// value.
std::string text_value(const std::string& s) { return is_valid_utf8(s) ? s : utf8_lossy(s); }

json grid_diff_value(const GridDiff& d) {
  json rows = json::array();
  for (const RowDiff& r : d.rows) rows.push_back(json{{"row", r.row}, {"cells", cells_value(r.cells)}});
  json sb = json::array();
  for (const auto& line : d.scrollback_appended) sb.push_back(cells_value(line));
  // The finished arrays are moved in to avoid copying every cell again. The nested cursor pairs
  // become an object, while size is an explicit array, rows first: 24 rows by 80 columns gives
  // [24,80].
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

json block_value(const CommandBlock& b) {
  return json{{"id", b.id.to_string()},
              {"session_id", b.session_id.to_string()},
              {"command", text_value(b.command)},
              {"cwd", b.cwd},
              {"started_at_ms", b.started_at_ms},
              {"ended_at_ms", opt_value(b.ended_at_ms)},
              {"exit_code", opt_value(b.exit_code)},
              {"prompt_row", b.prompt_row},
              {"output_start_row", opt_value(b.output_start_row)},
              {"output_end_row", opt_value(b.output_end_row)}};
}

json run_value(const AgentRun& r) {
  return json{{"id", r.id.to_string()},
              {"session_id", r.session_id.to_string()},
              {"block_id", r.block_id.to_string()},
              {"kind", agent_kind_name(r.kind)},
              {"command", text_value(r.command)},
              {"cwd", r.cwd},
              {"branch", r.branch ? json(text_value(*r.branch)) : json(nullptr)},
              {"started_at_ms", r.started_at_ms},
              {"ended_at_ms", opt_value(r.ended_at_ms)},
              {"exit_code", opt_value(r.exit_code)},
              {"transcript_path", r.transcript_path}};
}

// ---- SpawnOpts reader ---------------------------------------------------------------

std::expected<std::string, std::string> read_field_text(const json& obj, std::string_view key) {
  // find_arg yields a null pointer for a missing key, which is an error here; a key that is
  // present is judged by read_text_field, which also gets the key for its message.
  const json* v = find_arg(obj, key);
  if (!v) return std::unexpected(missing_field(key));
  return read_text_field(*v, key);
}

std::expected<std::uint16_t, std::string> read_field_u16(const json& obj, std::string_view key) {
  const json* v = find_arg(obj, key);
  if (!v) return std::unexpected(missing_field(key));
  return read_u16_field(*v, key);
}

// Missing and null both give an empty optional, a string gives a set one, and another type is an
// error. An empty string stays a set optional, distinct from null.
std::expected<std::optional<std::string>, std::string> read_field_opt_text(const json& obj, std::string_view key) {
  const json* v = find_arg(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string or null", key));
  return std::optional<std::string>{v->get<std::string>()};
}

}  // namespace


void append_grid_diff_json(std::string& out, const GridDiff& d) {
  std::size_t cells = 0;
  for (const auto& r : d.rows) cells += r.cells.size();
  for (const auto& r : d.scrollback_appended) cells += r.size();
  // The 72 leaves room for the comma and a few wider characters, the 256 for the fields around the
  // cells. A full 24 by 80 screen reserves 1920 * 72 + 256 = 138496 bytes. Coloured cells can
  // exceed the estimate, and the string then simply grows.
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
  if (d.title) append_text(out, *d.title);
  else out += "null";
  out += d.snapshot ? ",\"snapshot\":true,\"scrolled_rows\":" : ",\"snapshot\":false,\"scrolled_rows\":";
  append_int(out, d.scrolled_rows);
  out.push_back('}');
}

// Appends the array's numbers to bytes and returns true, or returns false with bytes at its former
// length. It is no general parser: spaces, another key order or extra keys make it return false.
// {"type":"pty_data","bytes":[104,105]} appends "hi".
bool read_daemon_pty_data(std::string_view text, std::string& bytes) {
  constexpr std::string_view kHead = "{\"type\":\"pty_data\",\"bytes\":[";
  // The head ends in '[' and the tail starts with ']', so the two cannot overlap and p never
  // starts beyond end.
  if (!text.starts_with(kHead) || !text.ends_with("]}")) return false;
  const std::size_t keep = bytes.size();
  const char* p = text.data() + kHead.size();
  const char* end = text.data() + text.size() - 2;
  // A number takes at least one digit and a comma, so half the length is within one of the largest
  // possible count: "7,8,9" is 5 characters, reserves 2 and yields 3.
  bytes.reserve(keep + static_cast<std::size_t>(end - p) / 2);
  // Bytes already pushed before the bad character are cut off again, leaving what the caller had.
  auto fail = [&] {
    bytes.resize(keep);
    return false;
  };
  if (p == end) return true;
  // Each pass starts where a number must start, so a doubled comma, as in "1,,2", or a trailing
  // one fails on the digit test below.
  for (;;) {
    if (p == end || *p < '0' || *p > '9') return fail();
    unsigned v = static_cast<unsigned>(*p++ - '0');
    if (v == 0 && p != end && *p >= '0' && *p <= '9') return fail();  // leading zero
    while (p != end && *p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<unsigned>(*p++ - '0');
      // Testing after each digit keeps v at 2559 or less (255 * 10 + 9), so a long run of digits
      // cannot overflow it.
      if (v > 255) return fail();
    }
    bytes.push_back(static_cast<char>(v));
    if (p == end) return true;
    if (*p++ != ',') return fail();
  }
}


std::expected<void, std::string> append_event_json(std::string& out, const SessionEvent& ev) {
  // Refusing before the first write leaves out untouched on error, so a caller can keep appending
  // to the same buffer.
  if (!paths_valid(ev)) return std::unexpected(std::string(kInvalidPathMessage));
  out += "{\"type\":\"";
  out += session_event_tag(ev);
  out.push_back('"');
  // Each branch starts with a comma because the type field is already written. An alternative
  // matching no branch compiles and yields an object with the type alone, so a new event with a
  // payload needs a branch here and in event_to_json_value.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::PtyData>) {
          out += ",\"bytes\":";
          append_json_byte_array(out, e.bytes);
        } else if constexpr (std::is_same_v<E, event::GridDiffEv>) {
          out += ",\"diff\":";
          append_grid_diff_json(out, e.diff);
        } else if constexpr (std::is_same_v<E, event::BlockStarted> || std::is_same_v<E, event::BlockFinished>) {
          out += ",\"block\":";
          append_block(out, e.block);
        } else if constexpr (std::is_same_v<E, event::AgentRunStarted> ||
                             std::is_same_v<E, event::AgentRunFinished>) {
          out += ",\"run\":";
          append_run(out, e.run);
        } else if constexpr (std::is_same_v<E, event::TitleChanged>) {
          out += ",\"title\":";
          append_text(out, e.title);
        } else if constexpr (std::is_same_v<E, event::Exited>) {
          out += ",\"code\":";
          append_opt_int(out, e.code);
        }
      },
      ev);
  out.push_back('}');
  return {};
}

std::expected<std::string, std::string> event_to_json_text(const SessionEvent& ev) {
  std::string out;
  auto r = append_event_json(out, ev);
  if (!r) return std::unexpected(r.error());
  return out;
}

// Builds the same shape as append_event_json, with the same refusal.
std::expected<json, std::string> event_to_json_value(const SessionEvent& ev) {
  if (!paths_valid(ev)) return std::unexpected(std::string(kInvalidPathMessage));
  json o = json::object();
  o["type"] = session_event_tag(ev);
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::PtyData>) {
          o["bytes"] = e.bytes;
        } else if constexpr (std::is_same_v<E, event::GridDiffEv>) {
          o["diff"] = grid_diff_value(e.diff);
        } else if constexpr (std::is_same_v<E, event::BlockStarted> || std::is_same_v<E, event::BlockFinished>) {
          o["block"] = block_value(e.block);
        } else if constexpr (std::is_same_v<E, event::AgentRunStarted> ||
                             std::is_same_v<E, event::AgentRunFinished>) {
          o["run"] = run_value(e.run);
        } else if constexpr (std::is_same_v<E, event::TitleChanged>) {
          o["title"] = text_value(e.title);
        } else if constexpr (std::is_same_v<E, event::Exited>) {
          o["code"] = opt_value(e.code);
        }
      },
      ev);
  return o;
}

// The first failing field decides the error, in the order read here. cwd, rows, cols and
// transcript_dir must be present; shell, env and zdotdir may be missing. Keys not asked for are
// ignored.
std::expected<SpawnOpts, std::string> spawn_opts_from_json(const json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct SpawnOpts"));
  SpawnOpts o;
  auto cwd = read_field_text(v, "cwd");
  if (!cwd) return std::unexpected(cwd.error());
  o.cwd = std::move(*cwd);
  auto rows = read_field_u16(v, "rows");
  if (!rows) return std::unexpected(rows.error());
  o.rows = *rows;
  auto cols = read_field_u16(v, "cols");
  if (!cols) return std::unexpected(cols.error());
  o.cols = *cols;
  auto shell = read_field_opt_text(v, "shell");
  if (!shell) return std::unexpected(shell.error());
  o.shell = std::move(*shell);
  if (const json* env = find_arg(v, "env")) {
    if (!env->is_array()) return std::unexpected(invalid_type(*env, "a sequence of [name, value] pairs", "env"));
    for (const json& pair : *env) {
      // The size is tested before pair[0] and pair[1] are read, since nlohmann's const index does
      // no bounds check of its own.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return std::unexpected(invalid_type(pair, "a [name, value] pair of two strings", "env"));
      // Pairs are appended in input order, and repeated names are kept rather than merged.
      o.env.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  auto zdot = read_field_opt_text(v, "zdotdir");
  if (!zdot) return std::unexpected(zdot.error());
  o.zdotdir = std::move(*zdot);
  auto td = read_field_text(v, "transcript_dir");
  if (!td) return std::unexpected(td.error());
  o.transcript_dir = std::move(*td);
  return o;
}

}  // namespace corvel::core
