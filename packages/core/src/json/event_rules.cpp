#include "json/event_rules.hpp"

#include <corvel/base/util.hpp>

namespace corvel::core {

bool event_paths_valid(const SessionEvent& ev) {
  if (auto* b = std::get_if<event::BlockStarted>(&ev)) return is_valid_utf8(b->block.cwd);
  if (auto* b = std::get_if<event::BlockFinished>(&ev)) return is_valid_utf8(b->block.cwd);
  if (auto* r = std::get_if<event::AgentRunStarted>(&ev))
    return is_valid_utf8(r->run.cwd) && is_valid_utf8(r->run.transcript_path);
  if (auto* r = std::get_if<event::AgentRunFinished>(&ev))
    return is_valid_utf8(r->run.cwd) && is_valid_utf8(r->run.transcript_path);
  return true;
}

const char* cursor_style_name(CursorStyle s) {
  switch (s) {
    case CursorStyle::Underline: return "Underline";
    case CursorStyle::Bar: return "Bar";
    default: return "Block";
  }
}

}  // namespace corvel::core
