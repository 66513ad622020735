#pragma once

// Holds each new session's events until the page subscribes, then emits them live under
// "corvel:session-<id>". Every event of a session ends up exactly once either in the list
// `subscribe` returns or in the live stream after it.

#include <corvel/core/uuid.hpp>
#include <corvel/shell/host.hpp>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvel::plugin {

using core::SessionId;
using Json = nlohmann::json;

inline constexpr std::size_t kMaxPendingEvents = 512;
inline constexpr std::string_view kSessionEventPrefix = "corvel:session-";

struct PendingEvents {
  std::deque<Json> events;  // oldest first, at most kMaxPendingEvents
  bool exited = false;
};

struct RouterEntry {
  bool live = false;
  PendingEvents pending;  // meaningful while not live
};

// "corvel:session-" followed by the id's text form.
std::string session_event_name(const SessionId& id);

// True for an object whose "type" member is the string "exited".
bool is_exit_event(const Json& event);

class EventRouter {
 public:
  explicit EventRouter(shell::Host* host = nullptr) : host_(host) {}

  // Prepares for a session about to be handed to the page. Entries of other sessions that
  // exited while nobody listened are dropped; this id's own entry (possibly filled by events
  // that overtook the spawn reply, possibly already exited) is kept.
  void begin_buffering(const SessionId& id);

  // The backlog, oldest first; the session is live from now on (unless it had exited).
  std::vector<Json> subscribe(const SessionId& id);

  void forget(const SessionId& id);

  // The session's event stream has ended. A live entry is removed; a buffering entry stays,
  // marked exited, so that a later subscribe still returns the output and the exit.
  void end_of_stream(const SessionId& id);

  // Delivers or queues one event through the attached host.
  void emit(const SessionId& id, Json event);
  // The same with an explicit host (the attached one is not used).
  void emit_to(shell::Host& host, const SessionId& id, Json event);
  // A pty_data event given by its bytes: delivered live as a byte stream of the host (so a
  // page that falls behind gets it in fewer, larger events), queued as a value otherwise.
  void emit_pty_data(const SessionId& id, std::span<const std::uint8_t> bytes);
  // An event in the daemon's JSON text. pty_data in the daemon's exact form takes the byte
  // road above; another event of a live session is checked and handed on as text (a screen
  // diff replacing an undelivered older one of its session); the rest is parsed. Text that
  // is not JSON is dropped.
  void emit_daemon_text(const SessionId& id, std::string_view text);

  // Holds the caller while the host's page is far behind (see Host::wait_for_room). The
  // event readers call it between events; it never waits under the router's lock.
  void wait_for_room();

  // From now on live events go nowhere; used when the host goes away before the sessions.
  void detach_host();

  // Introspection for tests.
  bool has_entry(const SessionId& id) const;
  bool is_live(const SessionId& id) const;
  std::size_t pending_count(const SessionId& id) const;

 private:
  void emit_locked(shell::Host* host, const SessionId& id, Json event, bool exit);

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;  // with mu_: no caller is inside host_->wait_for_room
  int waiting_ = 0;
  shell::Host* host_;
  std::unordered_map<SessionId, RouterEntry> entries_;
};

// The emission every backend feeds.
inline void emit_session_event(EventRouter& router, shell::Host& host, const SessionId& id, Json event) {
  router.emit_to(host, id, std::move(event));
}

}  // namespace corvel::plugin
