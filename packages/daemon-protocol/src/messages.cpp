/*
 * Renders daemon replies and errors as text and packs session events for sending. The reply and
 * error helpers only format what they are given, while the event builder serializes through core
 * and can fail, which it reports as a string.
 */
#include <corvel/protocol/messages.hpp>

#include <corvel/core/json.hpp>

#include <type_traits>

namespace corvel::protocol {

std::string debug_string(const DaemonReply& reply) {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, reply::Hello>) {
          return "Hello { protocol_version: " + std::to_string(r.protocol_version) +
                 ", daemon_pid: " + std::to_string(r.daemon_pid) + " }";
        } else if constexpr (std::is_same_v<R, reply::Spawn>) {
          return "Spawn { session_id: " + r.session_id.debug() + " }";
        } else {
          // Catches every alternative other than Hello and Spawn. A new reply type with fields
          // would still compile and print as Ack until it gets a branch above.
          return "Ack";
        }
      },
      reply);
}

std::string_view daemon_error_code_name(DaemonErrorCode code) {
  switch (code) {
    case DaemonErrorCode::InvalidRequest:
      return "InvalidRequest";
    case DaemonErrorCode::ProtocolMismatch:
      return "ProtocolMismatch";
    case DaemonErrorCode::NotFound:
      return "NotFound";
    case DaemonErrorCode::SpawnFailed:
      return "SpawnFailed";
    case DaemonErrorCode::Io:
      return "Io";
    case DaemonErrorCode::Internal:
      return "Internal";
  }
  return "Unknown";
}

std::string DaemonError::to_string() const {
  std::string out(daemon_error_code_name(code));
  out += ": ";
  out += message;
  return out;
}

std::expected<DaemonEvent, std::string> DaemonEvent::session_event(const SessionId& id,
                                                                   const core::SessionEvent& event) {
  DaemonEvent out{id, {}};
  // The JSON is appended to a string that starts out empty. On failure out is dropped, so a partly
  // written event never reaches the caller.
  if (auto r = core::append_event_json(out.json, event); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace corvel::protocol
