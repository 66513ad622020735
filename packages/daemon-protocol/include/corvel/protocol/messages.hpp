#pragma once

// The messages exchanged between the application and the session daemon. Variant order is
// the wire's variant index; field order is the wire's field order.
//
//   client -> daemon: ClientFrame {id, DaemonRequest}
//   daemon -> client: ServerFrame = server::Reply {id, DaemonReply or DaemonError}
//                                 | server::Event {DaemonEvent}

#include <corvel/core/records.hpp>
#include <corvel/core/session_id.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvel::protocol {

using core::SessionId;
using core::SpawnOpts;

// The version a Hello request must carry and a Hello reply reports.
inline constexpr std::uint16_t PROTOCOL_VERSION = 3;
// The largest payload one frame may carry; exactly this many bytes are accepted.
inline constexpr std::size_t MAX_FRAME_LEN = 16 * 1024 * 1024;
// The most environment a Spawn request may carry: far above any real environment (the
// kernel refuses a program more than a few megabytes of arguments and environment anyway).
inline constexpr std::size_t kMaxSpawnEnvEntries = 4096;
inline constexpr std::size_t kMaxSpawnEnvBytes = 1024 * 1024;

namespace request {
struct Hello {
  std::optional<std::string> client;  // names the client program; not used by the daemon
  std::uint16_t protocol_version = PROTOCOL_VERSION;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Spawn {
  SpawnOpts opts;
  // Set by the decoder instead of building an environment beyond the bounds below; the
  // request is then refused with this text. Never encoded.
  std::optional<std::string> refusal = std::nullopt;
  friend bool operator==(const Spawn&, const Spawn&) = default;
};
struct Write {
  SessionId session_id;
  std::vector<std::uint8_t> data;  // fed to the terminal as is; need not be UTF-8
  friend bool operator==(const Write&, const Write&) = default;
};
struct Resize {
  SessionId session_id;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  core::TermSize size() const { return {rows, cols}; }
  friend bool operator==(const Resize&, const Resize&) = default;
};
struct Kill {
  SessionId session_id;
  friend bool operator==(const Kill&, const Kill&) = default;
};
struct SetCwd {
  SessionId session_id;
  std::string cwd;
  friend bool operator==(const SetCwd&, const SetCwd&) = default;
};
}  // namespace request

using DaemonRequest =
    std::variant<request::Hello, request::Spawn, request::Write, request::Resize, request::Kill, request::SetCwd>;

struct ClientFrame {
  std::uint64_t id = 0;  // chosen by the client, echoed in the reply
  DaemonRequest request;
  friend bool operator==(const ClientFrame&, const ClientFrame&) = default;
};

namespace reply {
struct Hello {
  std::uint16_t protocol_version = PROTOCOL_VERSION;
  std::uint32_t daemon_pid = 0;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Spawn {
  SessionId session_id;
  friend bool operator==(const Spawn&, const Spawn&) = default;
};
struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
};
}  // namespace reply

using DaemonReply = std::variant<reply::Hello, reply::Spawn, reply::Ack>;

// Debug form, quoted by every message about an unexpected reply:
//   Hello { protocol_version: 3, daemon_pid: 300 }
//   Spawn { session_id: SessionId(0f8fad5b-d9cb-469f-a165-70867728950e) }
//   Ack
std::string debug_string(const DaemonReply& reply);

enum class DaemonErrorCode : std::uint8_t {
  InvalidRequest = 0,
  ProtocolMismatch = 1,
  NotFound = 2,
  SpawnFailed = 3,
  Io = 4,
  Internal = 5,
};
inline constexpr std::uint32_t kLastDaemonErrorCode = 5;

// "InvalidRequest", "ProtocolMismatch", ...: the code's text form, shown before the message.
std::string_view daemon_error_code_name(DaemonErrorCode code);

struct DaemonError {
  DaemonErrorCode code = DaemonErrorCode::Internal;
  std::string message;

  // "<code name>: <message>", the form a client reports an error reply in.
  std::string to_string() const;

  friend bool operator==(const DaemonError&, const DaemonError&) = default;
};

// The protocol's only event kind (variant SessionJson): one session event as the JSON text
// of the daemon road, tagged with its session.
struct DaemonEvent {
  SessionId session_id;
  std::string json;  // carried as bytes; decoders do not look inside

  // Writes `event` as compact JSON in declared key order. Fails only when a path inside the
  // event is not UTF-8 ("path contains invalid UTF-8 characters").
  static std::expected<DaemonEvent, std::string> session_event(const SessionId& id, const core::SessionEvent& event);

  friend bool operator==(const DaemonEvent&, const DaemonEvent&) = default;
};

using ReplyResult = std::expected<DaemonReply, DaemonError>;

namespace server {
struct Reply {
  std::uint64_t id = 0;  // the id of the request answered
  ReplyResult result;
  friend bool operator==(const Reply&, const Reply&) = default;
};
struct Event {
  DaemonEvent event;
  friend bool operator==(const Event&, const Event&) = default;
};
}  // namespace server

using ServerFrame = std::variant<server::Reply, server::Event>;

}  // namespace corvel::protocol
