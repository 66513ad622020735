#include <corvel/core/records.hpp>
#include <corvel/base/util.hpp>

#include <iterator>

namespace corvel::core {

const char* agent_kind_name(AgentKind kind) {
  switch (kind) {
    case AgentKind::Shell: return "Shell";
    case AgentKind::Claude: return "Claude";
    case AgentKind::Codex: return "Codex";
    case AgentKind::Aider: return "Aider";
    case AgentKind::CursorAgent: return "CursorAgent";
    case AgentKind::Other: return "Other";
  }
  return "Other";
}

const char* session_event_tag(const SessionEvent& ev) {
  static constexpr const char* kTags[] = {"pty_data",          "grid_diff",          "block_started",
                                          "block_finished",    "agent_run_started",  "agent_run_finished",
                                          "title_changed",     "bell",               "exited",
                                          "output_flushed"};
  static_assert(std::size(kTags) == std::variant_size_v<SessionEvent>);
  return kTags[ev.index()];
}

CoreError CoreError::io_errno(int err) { return io(os_error_text(err)); }

std::string CoreError::to_string() const {
  switch (kind_) {
    case Kind::PtySpawn: return "pty spawn failed: " + text_;
    case Kind::SessionNotFound: return "session not found: " + id_.debug();
    case Kind::Io: return "io: " + text_;
    case Kind::Other: return "other: " + text_;
  }
  return text_;
}

}  // namespace corvel::core
