/*
 * Runs terminal sessions inside this process, keeps the route that says whether an id is local or
 * the daemon's, and queues writes per session. SessionLanes gives a session with pending writes a
 * single worker, so its writes keep their order while other sessions go on. A local spawn enters
 * the session table and the route map, starts buffering, and then hands the event stream to a
 * relay task that feeds the router until the stream ends. Both route maps are guarded by
 * routes_->mu, and shutdown winds the parts down in a fixed order.
 */
#include <corvel/plugin/proxy.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::plugin {

using namespace std::chrono_literals;

void SessionLanes::set_runner(Runner runner) {
  std::lock_guard lk(mu_);
  runner_ = std::move(runner);
}

bool SessionLanes::enqueue(const SessionId& id, WriteCall call) {
  std::lock_guard lk(mu_);
  // A key in lanes_ means that a worker owns the lane. Only the call that creates the key starts
  // one, so two workers never run the same session's writes side by side.
  auto [it, fresh] = lanes_.try_emplace(id);
  it->second.push_back(std::move(call));
  if (!fresh) return true;  // the lane's worker will reach it
  // mu_ stays held across the spawn, so if it fails no other call can have joined the lane and
  // been told it was accepted.
  if (!tasks_.spawn([this, id] { drain(id); })) {
    lanes_.erase(id);
    return false;
  }
  return true;
}

void SessionLanes::drain(SessionId id) {
  for (;;) {
    std::vector<WriteCall> batch;
    Runner runner;
    {
      std::lock_guard lk(mu_);
      auto it = lanes_.find(id);
      if (it == lanes_.end()) return;
      // The empty check and the erase share one hold of the lock: a call arriving now is either
      // seen here or finds no lane and starts a new worker.
      if (it->second.empty()) {
        lanes_.erase(it);
        return;
      }
      while (!it->second.empty() && batch.size() < kMaxBatchCalls) {
        batch.push_back(std::move(it->second.front()));
        it->second.pop_front();
      }
      // Copied so that it runs without the lock; a slow write then does not block enqueue for
      // other sessions. A runner set meanwhile applies from the next batch.
      runner = runner_;
    }
    if (runner) runner(id, batch);
  }
}

TerminalProxy::TerminalProxy(shell::Host& host, DaemonClientOptions options)
    : host_(host), daemon_(std::make_shared<EventRouter>(&host), host, std::move(options)) {
  daemon_.on_daemon_lost([this](std::uint64_t daemon) { daemon_lost(daemon); });
}

void TerminalProxy::daemon_lost(std::uint64_t daemon) {
  std::vector<SessionId> gone;
  {
    // The ids are collected under the lock and the exits sent after its release. Unlinking them
    // means that a repeated report for the same daemon finds nothing to announce again. Their
    // entries in map stay, so route_for still answers for them.
    std::unique_lock lk(routes_->mu);
    for (auto it = routes_->daemon_of.begin(); it != routes_->daemon_of.end();) {
      if (it->second == daemon) {
        gone.push_back(it->first);
        it = routes_->daemon_of.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& id : gone) router().emit_event(id, core::event::Exited{});
}

TerminalProxy::~TerminalProxy() {
  shutdown();
}

void TerminalProxy::shutdown() {
  std::call_once(shutdown_once_, [&] {
    // Calls in flight may still reply; a write stuck on a session that reads no input gives
    // up once the kills below have ended its terminal.
    tasks_.close_and_wait(2s);
    for (auto& s : local_->snapshot()) (void)s->pty->kill();
    tasks_.close_and_wait(6s);
    daemon_.stop();
    relays_.close_and_wait(3s);
    // Comes last because relays pass their final output and exits through the router while the
    // wait above lasts.
    router().detach_host();
  });
}

std::optional<Route> TerminalProxy::route_for(const SessionId& id) const {
  std::shared_lock lk(routes_->mu);
  auto it = routes_->map.find(id);
  if (it == routes_->map.end()) return std::nullopt;
  return it->second;
}

void TerminalProxy::set_route(const SessionId& id, Route route, std::uint64_t daemon) {
  std::unique_lock lk(routes_->mu);
  routes_->map[id] = route;
  // A daemon number of 0 records no link, so daemon_lost will not report that session. The other
  // branch also clears a link left by an earlier route.
  if (route == Route::Daemon && daemon != 0)
    routes_->daemon_of[id] = daemon;
  else
    routes_->daemon_of.erase(id);
}

void TerminalProxy::remove_route(const SessionId& id) {
  std::unique_lock lk(routes_->mu);
  routes_->map.erase(id);
  routes_->daemon_of.erase(id);
}

bool TerminalProxy::has_local_session(const SessionId& id) const {
  return local_->contains(id);
}

std::expected<SessionId, std::string> TerminalProxy::spawn_local_session(core::SpawnOpts opts) {
  auto spawned = core::Session::spawn(std::move(opts));
  if (!spawned) {
    std::string text = spawned.error().to_string();
    std::fprintf(stderr, "[corvel] ERROR Session::spawn: %s\n", text.c_str());
    return std::unexpected(text);
  }
  SessionId id = spawned->session.id;
  local_->insert(id, std::make_shared<core::Session>(std::move(spawned->session)));
  set_route(id, Route::Local);
  // Must precede the relay, which can emit its first event as soon as it starts.
  router().begin_buffering(id);
  // The receiver sits in a shared_ptr because a std::function target must be copyable. The task
  // holds its own shares of the router, table and routes instead of this, so it can outlast the
  // proxy.
  bool started =
      relays_.spawn([router = daemon_.router(), local = local_, routes = routes_, id,
                     rx = std::make_shared<core::Receiver<core::SessionEvent>>(std::move(spawned->events))]() mutable {
        relay_session_events(std::move(router), std::move(local), std::move(routes), id, std::move(*rx));
      });
  if (!started) {
    // Teardown has begun: nobody will read this session's events.
    (void)local_kill(id);
    return std::unexpected(std::string("other: the terminal plugin is shutting down"));
  }
  return id;
}

void relay_session_events(std::shared_ptr<EventRouter> router, std::shared_ptr<LocalSessions> local,
                          std::shared_ptr<Routes> routes, SessionId id, core::Receiver<core::SessionEvent> events) {
  while (auto ev = events.recv()) {
    router->emit_event(id, *ev);
    // Frees the event's data before a wait that may be long.
    ev.reset();
    // A page far behind holds this relay, and through the session's bounded channels the
    // shell itself: nothing is lost and nothing piles up.
    router->wait_for_room(id);
  }
  local->remove(id);
  {
    std::unique_lock lk(routes->mu);
    // A local route has no daemon_of entry, because set_route erases it, so map alone needs
    // clearing.
    routes->map.erase(id);
  }
  // A page that has not subscribed yet still gets the output and the exit.
  router->end_of_stream(id);
}

std::expected<void, std::string> TerminalProxy::local_write(const SessionId& id, std::span<const std::uint8_t> bytes) {
  auto session = local_->find(id);
  if (!session) return std::unexpected(session.error());
  // The table lock is gone before the write: a program that stops reading its input can
  // block this write, and a kill must still get through (the write then gives up).
  auto r = (*session)->write(bytes);
  if (!r) return std::unexpected(r.error().to_string());
  return {};
}

std::expected<void, std::string> TerminalProxy::local_resize(const SessionId& id, core::TermSize size) {
  return local_->with(id, [&](core::Session& session) -> std::expected<void, std::string> {
    if (auto r = session.resize(size); !r) return std::unexpected(r.error().to_string());
    return {};
  });
}

std::expected<void, std::string> TerminalProxy::local_kill(const SessionId& id) {
  // Leaves the table first, so later calls no longer find the session, while a write in progress
  // keeps it alive through its own shared_ptr. The route and the router's record are dropped even
  // when the id is unknown.
  std::shared_ptr<core::Session> removed = local_->remove(id);
  remove_route(id);
  router().forget(id);
  if (!removed) return std::unexpected(core::session_not_found_text(id));
  auto r = removed->pty->kill();
  if (!r) return std::unexpected(r.error().to_string());
  return {};
}

std::expected<void, std::string> TerminalProxy::local_set_cwd(const SessionId& id, std::string cwd) {
  return local_->with(id, [&](core::Session& session) -> std::expected<void, std::string> {
    session.set_cwd(std::move(cwd));
    return {};
  });
}

}  // namespace corvel::plugin
