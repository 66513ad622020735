#pragma once

// Holds each new session's events until the page subscribes, then emits them live under
// "corvel:session-<id>". Every event of a session ends up exactly once either in the list
// `subscribe` returns or in the live stream after it.
//
// Memory stays bounded whoever produces the events: a session this process did not announce
// (another client's daemon session, or one of ours whose events overtook its spawn reply)
// shares one small byte budget with all such sessions, newest kept; a buffered session keeps
// only its newest screen diff; and while the page is behind, a live session's events wait
// here, up to a byte bound per session, instead of holding the reader that delivers them.
// Terminal output that the bound pushes out reaches the page as an "output_skipped" event
// with the exact number of bytes left out, in their place.

#include <corvel/core/records.hpp>
#include <corvel/core/session_id.hpp>
#include <corvel/shell/host.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvel::plugin {

using core::SessionId;
using Json = nlohmann::json;

inline constexpr std::size_t kMaxPendingEvents = 512;
inline constexpr std::string_view kSessionEventPrefix = "corvel:session-";

struct RouterLimits {
  // What a live session may hold while the page is behind; beyond it the oldest terminal
  // output is skipped.
  std::size_t held_per_session = 64u << 20;
  // What all sessions that were never announced hold together before a subscription.
  std::size_t unannounced_total = 1u << 20;
  // The page's flow control: terminal output given to the page and not yet acknowledged as
  // drawn, per session, beyond which the session's events wait here. It bounds what an
  // emulator has left to parse, so an interrupt's prompt never waits behind seconds of a
  // flood. Only for sessions whose page has acknowledged once (a page that never does is
  // served as before). Deep enough that the emulator still has output to parse while an
  // acknowledgement makes its way round (a frame or two of the page's thread).
  std::size_t page_window = 512u << 10;
  // What a session over its window may hold before its producer waits, and through it the
  // shell, instead of output piling up anywhere.
  std::size_t paused_hold = 32u << 10;
  // How long a producer waits on a session over its window before it goes on (its output then
  // held under held_per_session). Below the daemon's patience with a slow reader, so a page
  // that stopped answering costs memory here rather than events there.
  std::chrono::milliseconds paused_wait{1000};
  // After an interrupt is written to a session, for this long or until its flush comes, its
  // producer is held only beyond this much held output: the flush that follows the output
  // already on its way (in the daemon's queue and the socket) reaches the page as soon as
  // that output has been read, not at the pace the page acknowledges it, and lets it go here.
  std::chrono::milliseconds interrupt_wait{1000};
  std::size_t interrupt_hold = 16u << 20;
};

// One event the router holds: a JSON value, JSON text in the daemon's form, terminal output
// bytes, or the number of output bytes skipped at this place.
struct HeldEvent {
  enum class Kind : std::uint8_t { Value, Text, Bytes, Skipped };
  Kind kind = Kind::Value;
  bool exit = false;
  bool grid_diff = false;
  bool flush = false;  // the terminal's flush of its pending output ("output_flushed")
  Json value;
  std::string data;         // Text: the JSON text; Bytes: the bytes
  std::uint64_t count = 0;  // Skipped: how many output bytes
  std::uint64_t seq = 0;    // arrival order across sessions
  std::size_t cost = 0;     // what it counts against the byte bounds
};

struct PendingEvents {
  std::deque<HeldEvent> events;  // oldest first; at most kMaxPendingEvents while buffering
  // Buffering: an exit is among the events. Live: the session is over once they are out.
  bool exited = false;
  std::size_t bytes = 0;
};

struct RouterEntry {
  bool live = false;
  bool announced = false;      // begin_buffering was called: a session of this process
  bool acknowledging = false;  // the page acknowledges this session's output
  std::uint64_t unacked = 0;   // output bytes given to the page and not yet acknowledged
  bool waited_out = false;     // a producer gave up waiting on this window; no more until it opens
  int flushes_held = 0;        // terminal flushes among the held events
  PendingEvents pending;       // buffering: the backlog; live: held while the page is behind
  // An interrupt was written: its flush is awaited until then (see RouterLimits::interrupt_wait).
  std::chrono::steady_clock::time_point interrupted_until{};
};

// "corvel:session-" followed by the id's text form.
std::string session_event_name(const SessionId& id);

// True for an object whose "type" member is the string "exited".
bool is_exit_event(const Json& event);

class EventRouter {
 public:
  explicit EventRouter(shell::Host* host = nullptr, RouterLimits limits = {});
  ~EventRouter();
  EventRouter(const EventRouter&) = delete;
  EventRouter& operator=(const EventRouter&) = delete;

  // Prepares for a session about to be handed to the page. Entries of other sessions that
  // exited while nobody listened are dropped; this id's own entry (possibly filled by events
  // that overtook the spawn reply, possibly already exited) is kept.
  void begin_buffering(const SessionId& id);

  // The backlog, oldest first; the session is live from now on (unless it had exited).
  std::vector<Json> subscribe(const SessionId& id);

  void forget(const SessionId& id);

  // The session's event stream has ended. A live entry is removed once what it holds has
  // gone out; a buffering entry stays, marked exited, so that a later subscribe still returns
  // the output and the exit.
  void end_of_stream(const SessionId& id);

  // Delivers or queues one event through the attached host.
  void emit(const SessionId& id, Json event);
  // The same with an explicit host (the attached one is not used, and nothing is held).
  void emit_to(shell::Host& host, const SessionId& id, Json event);
  // A pty_data event given by its bytes: delivered live as a byte stream of the host (so a
  // page that falls behind gets it in fewer, larger events), held as bytes otherwise.
  void emit_pty_data(const SessionId& id, std::span<const std::uint8_t> bytes);
  // An event in the daemon's JSON text. pty_data in the daemon's exact form takes the byte
  // road above; an exit, or text not in the daemon's form, is parsed; any other event is
  // checked and handed on as text (a screen diff replacing an undelivered older one of its
  // session). Text that is not JSON is dropped.
  void emit_daemon_text(const SessionId& id, std::string_view text);
  // An event of an in-process session, as its shell's reader made it. Its JSON is written
  // here, once, as the daemon writes it: the page gets the same bytes whichever road the
  // session takes. An event the daemon could not have sent either (a path that is not UTF-8)
  // is dropped.
  void emit_event(const SessionId& id, const core::SessionEvent& event);

  // Holds the caller while the host's page is far behind (see Host::wait_for_room). A
  // producer that may wait calls it between events; it never waits under the router's lock.
  void wait_for_room();
  // The same, and also while `id` is over its page window with more than paused_hold held
  // (for at most paused_wait each time the window closes).
  void wait_for_room(const SessionId& id);
  // Only the window part of that, for a producer the daemon would make skip events if it
  // waited on the page for long.
  void wait_while_paused(const SessionId& id);

  // An interrupt (^C, ^\ or ^Z) is being written to the session: its producer waits less until
  // the terminal's flush comes (see RouterLimits::interrupt_wait).
  void interrupt_sent(const SessionId& id);

  // The page has drawn `bytes` more of the session's output (see RouterLimits::page_window).
  // More than was given counts as all of it. Unknown or not-live ids are ignored.
  void acknowledge(const SessionId& id, std::uint64_t bytes);

  // From now on live events go nowhere; used when the host goes away before the sessions.
  void detach_host();

  // Introspection for tests.
  bool has_entry(const SessionId& id) const;
  bool is_live(const SessionId& id) const;
  // Over its page window: its events wait here.
  bool is_paused(const SessionId& id) const;
  std::uint64_t unacknowledged(const SessionId& id) const;
  std::size_t pending_count(const SessionId& id) const;
  // Bytes held for one session, and for all of them.
  std::size_t held_bytes(const SessionId& id) const;
  std::size_t held_bytes() const;

 private:
  using Entries = std::unordered_map<SessionId, RouterEntry>;
  // All under mu_.
  void route(shell::Host* host, const SessionId& id, HeldEvent ev, bool may_hold);
  void deliver(shell::Host& host, const SessionId& id, const HeldEvent& ev);
  void buffer(const SessionId& id, HeldEvent ev);
  bool hold(const SessionId& id, RouterEntry& entry, HeldEvent ev);
  void skip_oldest_output(RouterEntry& entry);
  void drop_held_output(RouterEntry& entry);
  void evict_unannounced();
  void erase(Entries::iterator it);
  void add_cost(const RouterEntry& entry, std::size_t cost) {
    if (!entry.live && !entry.announced) unannounced_ += cost;
  }
  void sub_cost(const RouterEntry& entry, std::size_t cost) {
    if (!entry.live && !entry.announced) unannounced_ -= cost;
  }
  void drain_loop();
  bool drainable() const;
  bool holds_back(const SessionId& id) const;
  bool over_window(const RouterEntry& e) const { return e.acknowledging && e.unacked >= limits_.page_window; }

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;  // with mu_: no caller is inside host_->wait_for_room
  int waiting_ = 0;
  shell::Host* host_;
  RouterLimits limits_;
  Entries entries_;
  std::size_t unannounced_ = 0;  // bytes held by entries neither live nor announced
  std::uint64_t next_seq_ = 0;
  std::unordered_set<SessionId> held_;  // live sessions holding events for a page behind
  std::condition_variable drain_cv_;    // with mu_: something is held, or stopping
  std::condition_variable resume_cv_;   // with mu_: a pause ended, an entry went, or stopping
  bool stopping_ = false;
  std::thread drain_;
};

// The emission every backend feeds.
inline void emit_session_event(EventRouter& router, shell::Host& host, const SessionId& id, Json event) {
  router.emit_to(host, id, std::move(event));
}

}  // namespace corvel::plugin
