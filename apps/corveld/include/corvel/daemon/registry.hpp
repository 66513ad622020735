#pragma once

// The daemon's table of live sessions and the source of every event frame it sends. A
// session belongs to the daemon, not to the connection that started it: any connection
// reaches it by id, and it outlives the connection.

#include <corvel/core/channel.hpp>
#include <corvel/core/session.hpp>
#include <corvel/protocol/codec.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>

namespace corvel::daemon {

// One event, already encoded as a complete server-frame payload: encoded once, in the
// session's forwarder, whatever the number of connections.
using EncodedEvent = std::shared_ptr<const protocol::Bytes>;

inline constexpr std::size_t kEventCapacity = 4096;

// How long a session's forwarder waits for a client that is a whole broadcast ring behind
// before letting it lag (it then skips events with the lag warning until it catches up).
inline constexpr std::chrono::milliseconds kSlowClientWait{2000};

class DaemonRegistry : public std::enable_shared_from_this<DaemonRegistry> {
 public:
  static std::shared_ptr<DaemonRegistry> create();

  core::BroadcastReceiver<EncodedEvent> subscribe_events();
  core::Broadcast<EncodedEvent>& events() { return events_; }

  std::expected<core::SessionId, std::string> spawn(core::SpawnOpts opts);
  std::expected<void, std::string> write(const core::SessionId& id, std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> resize(const core::SessionId& id, std::uint16_t rows, std::uint16_t cols);
  std::expected<void, std::string> kill(const core::SessionId& id);
  std::expected<void, std::string> set_cwd(const core::SessionId& id, std::string cwd);
  void kill_all();

  std::size_t session_count() const;
  // Events dropped because their frame would exceed MAX_FRAME_LEN.
  std::uint64_t oversized_events() const { return oversized_.load(); }

 private:
  DaemonRegistry() : events_(kEventCapacity) {}
  std::expected<std::shared_ptr<core::Session>, std::string> lookup(const core::SessionId& id) const;
  void forward_session_events(core::SessionId id, core::Receiver<core::SessionEvent> rx);

  mutable std::shared_mutex mu_;
  std::unordered_map<core::SessionId, std::shared_ptr<core::Session>> sessions_;
  core::Broadcast<EncodedEvent> events_;
  std::atomic<std::uint64_t> oversized_{0};
};

}  // namespace corvel::daemon
