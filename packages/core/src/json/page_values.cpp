// The application road: the events as nlohmann::json values for the page.

#include <corvel/core/json.hpp>
#include <corvel/base/util.hpp>

#include "json/event_rules.hpp"

namespace corvel::core {
namespace {

using nlohmann::json;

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

std::string text_value(const std::string& s) { return is_valid_utf8(s) ? s : utf8_lossy(s); }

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

}  // namespace

std::expected<json, std::string> event_to_json_value(const SessionEvent& ev) {
  if (!event_paths_valid(ev)) return std::unexpected(std::string(kInvalidPathMessage));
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

}  // namespace corvel::core
