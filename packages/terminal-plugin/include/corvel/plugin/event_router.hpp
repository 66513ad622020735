#pragma once

// Holds each new session's events until the page subscribes, then emits them live under
// "corvel:session-<id>". Every event of a session ends up exactly once either in the list
// `subscribe` returns or in the live stream after it.

#include <corvel/core/uuid.hpp>
#include <corvel/shell/host.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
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

// Folds one pty_data payload into the queued one when both are pty_data of a session, so a
// page that falls behind receives the same bytes in fewer, larger events. Anything else is
// never merged, which keeps every other event and the order of all of them.
bool merge_pty_data(Json& queued, const Json& next);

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

  // From now on live events go nowhere; used when the host goes away before the sessions.
  void detach_host();

  // Introspection for tests.
  bool has_entry(const SessionId& id) const;
  bool is_live(const SessionId& id) const;
  std::size_t pending_count(const SessionId& id) const;

 private:
  void emit_locked(shell::Host* host, const SessionId& id, Json event, bool exit);

  mutable std::mutex mu_;
  shell::Host* host_;
  std::unordered_map<SessionId, RouterEntry> entries_;
};

// The emission every backend feeds.
inline void emit_session_event(EventRouter& router, shell::Host& host, const SessionId& id, Json event) {
  router.emit_to(host, id, std::move(event));
}

}  // namespace corvel::plugin
