#pragma once

// The plugin's one managed object: which backend serves each session (its route), the
// in-process sessions with their relays, the daemon client and, through it, the router.

#include <corvel/core/records.hpp>
#include <corvel/core/session.hpp>
#include <corvel/core/session_table.hpp>
#include <corvel/plugin/daemon_client.hpp>
#include <corvel/plugin/event_router.hpp>
#include <corvel/plugin/tasks.hpp>
#include <corvel/shell/host.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvel::plugin {

enum class Route : std::uint8_t { Daemon = 0, Local = 1 };

// The in-process sessions, for when no daemon serves.
using LocalSessions = core::SessionTable<core::Session>;

struct Routes {
  mutable std::shared_mutex mu;
  std::unordered_map<SessionId, Route> map;
  // Which daemon (the number DaemonClient::ensure_daemon gave) a Daemon route's session
  // lives in; absent once its loss has been reported.
  std::unordered_map<SessionId, std::uint64_t> daemon_of;
};

// One terminal_write call waiting in its session's lane.
struct WriteCall {
  Json args;
  shell::Reply reply;
};

// One first-in-first-out line of writes per session: one batch is in flight at a time, and
// the calls are served in the order they were queued, so typed keys cannot overtake each
// other. Calls that queued up while the previous batch was in flight leave together.
class SessionLanes {
 public:
  using Runner = std::function<void(const SessionId&, std::vector<WriteCall>&)>;
  static constexpr std::size_t kMaxBatchCalls = 256;

  explicit SessionLanes(TaskGroup& tasks) : tasks_(tasks) {}
  void set_runner(Runner runner);
  // False when no worker could be started (teardown); the call is then dropped, which
  // answers it with the shell's dropped-call error.
  bool enqueue(const SessionId& id, WriteCall call);

 private:
  void drain(SessionId id);
  TaskGroup& tasks_;
  std::mutex mu_;
  Runner runner_;
  std::unordered_map<SessionId, std::deque<WriteCall>> lanes_;
};

class TerminalProxy {
 public:
  explicit TerminalProxy(shell::Host& host, DaemonClientOptions options = {});
  ~TerminalProxy();
  TerminalProxy(const TerminalProxy&) = delete;
  TerminalProxy& operator=(const TerminalProxy&) = delete;

  std::optional<Route> route_for(const SessionId& id) const;
  void set_route(const SessionId& id, Route route, std::uint64_t daemon = 0);
  void remove_route(const SessionId& id);

  std::expected<SessionId, std::string> spawn_local_session(core::SpawnOpts opts);
  std::expected<void, std::string> local_write(const SessionId& id, std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> local_resize(const SessionId& id, core::TermSize size);
  std::expected<void, std::string> local_kill(const SessionId& id);
  std::expected<void, std::string> local_set_cwd(const SessionId& id, std::string cwd);
  bool has_local_session(const SessionId& id) const;

  EventRouter& router() { return *daemon_.router(); }
  DaemonClient& daemon() { return daemon_; }
  shell::Host& host() { return host_; }
  TaskGroup& tasks() { return tasks_; }
  SessionLanes& lanes() { return lanes_; }

  // Ends what the proxy started, for an orderly teardown (tests, the harness): detaches
  // the host, kills the in-process sessions, stops the event reader and waits a bounded
  // time for calls and relays to finish. Idempotent; the destructor calls it.
  void shutdown();

 private:
  // The daemon numbered `daemon` is gone, and its sessions with it: each of ours is
  // reported exited, with no exit code, so that the page can offer a new shell.
  void daemon_lost(std::uint64_t daemon);

  shell::Host& host_;
  std::shared_ptr<LocalSessions> local_ = std::make_shared<LocalSessions>();
  std::shared_ptr<Routes> routes_ = std::make_shared<Routes>();
  DaemonClient daemon_;
  TaskGroup tasks_;
  TaskGroup relays_;
  SessionLanes lanes_{tasks_};
  std::once_flag shutdown_once_;
};

// The relay body of one in-process session: every event to the router, then the clean-up.
void relay_session_events(std::shared_ptr<EventRouter> router, std::shared_ptr<LocalSessions> local,
                          std::shared_ptr<Routes> routes, SessionId id, core::Receiver<core::SessionEvent> events);

}  // namespace corvel::plugin
