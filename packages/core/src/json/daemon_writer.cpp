// The daemon road: compact JSON text written by hand, since every output event and grid
// diff goes through it.

#include <corvel/core/json.hpp>
#include <corvel/base/util.hpp>

#include "json/event_rules.hpp"

#include <charconv>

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
  if (v) append_int(out, *v);
  else out += "null";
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
  if (d.title) append_text(out, *d.title);
  else out += "null";
  out += d.snapshot ? ",\"snapshot\":true,\"scrolled_rows\":" : ",\"snapshot\":false,\"scrolled_rows\":";
  append_int(out, d.scrolled_rows);
  out.push_back('}');
}

std::expected<void, std::string> append_event_json(std::string& out, const SessionEvent& ev) {
  if (!event_paths_valid(ev)) return std::unexpected(std::string(kInvalidPathMessage));
  out += "{\"type\":\"";
  out += session_event_tag(ev);
  out.push_back('"');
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

}  // namespace corvel::core
