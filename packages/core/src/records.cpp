/*
 * Gives readable names and messages to agent kinds, session events and errors.
 */
#include <corvel/base/util.hpp>
#include <corvel/core/records.hpp>

namespace corvel::core {

const char* agent_kind_name(AgentKind kind) {
  switch (kind) {
    case AgentKind::Shell:
      return "Shell";
    case AgentKind::Claude:
      return "Claude";
    case AgentKind::Codex:
      return "Codex";
    case AgentKind::Aider:
      return "Aider";
    case AgentKind::CursorAgent:
      return "CursorAgent";
    case AgentKind::Other:
      return "Other";
  }
  // Reached when the value matches no case, such as a number cast to AgentKind.
  return "Other";
}

// The rows are made of string literals, so each name is followed by its NUL.
const char* session_event_tag(const SessionEvent& ev) {
  // The variant's index picks the row, so the table must keep the order of the alternatives in
  // SessionEvent.
  return kSessionEventTags[ev.index()].name.data();
}

CoreError CoreError::io_errno(int err) {
  return io(os_error_text(err));
}

std::string CoreError::to_string() const {
  switch (kind_) {
    case Kind::PtySpawn:
      return "pty spawn failed: " + text_;
    case Kind::SessionNotFound:
      // This kind is described by its id; the others carry their message in text_.
      return "session not found: " + id_.debug();
    case Kind::Io:
      return "io: " + text_;
    case Kind::Other:
      return "other: " + text_;
  }
  return text_;
}

}  // namespace corvel::core
