#include <corvel/plugin/daemon_client.hpp>

#include <corvel/protocol/frame.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace corvel::plugin {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Connect failures as the client reports them: the system's text.
std::expected<protocol::UniqueFd, std::string> connect_bounded(const std::string& path,
                                                               std::chrono::milliseconds limit) {
  auto fd = protocol::connect_unix(path, limit);
  if (!fd) return std::unexpected(std::move(fd.error().text));
  return std::move(*fd);
}

std::string limit_text(std::chrono::milliseconds limit) {
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

std::expected<protocol::UniqueFd, std::string> connect_daemon(const std::string& path,
                                                              std::chrono::milliseconds limit) {
  auto fd = connect_bounded(path, limit);
  if (!fd) return fd;
  // At a shared path (the /tmp fallback, a socket variable) another user could be the one
  // listening; nothing of ours may reach such a peer.
  if (auto peer = protocol::enforce_peer_uid(fd->get(), ""); !peer) return std::unexpected(std::move(peer.error()));
  return fd;
}

std::expected<protocol::DaemonReply, std::string> daemon_roundtrip(
    const std::string& path, std::uint64_t id, const protocol::DaemonRequest& request, std::chrono::milliseconds limit,
    const std::function<void(protocol::UniqueFd)>& on_timeout) {
  auto deadline = Clock::now() + limit;
  auto fd = connect_daemon(path, limit);
  if (!fd) return std::unexpected("daemon connect failed: " + fd.error());
  if (auto w = protocol::write_frame(fd->get(), protocol::ClientFrame{id, request}); !w) {
    if (w.error().timed_out()) return std::unexpected("daemon write failed: timed out after " + limit_text(limit));
    return std::unexpected("daemon write failed: " + w.error().to_string());
  }
  auto timed_out = [&] {
    if (on_timeout) on_timeout(std::move(*fd));
    return std::unexpected("daemon response read failed: timed out after " + limit_text(limit));
  };
  // A write that has reached the daemon whole runs whenever the daemon gets to it, so its
  // answer is waited for however long it takes: a failure reported while it may still run
  // would have the user type it again. The daemon answers every write in bounded time while
  // it runs (see kWriteStall), and one that has gone ends the connection.
  const bool answer_owed = std::holds_alternative<protocol::request::Write>(request);
  if (answer_owed) (void)protocol::set_socket_timeouts(fd->get(), 0ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!answer_owed && left <= 0ms) return timed_out();
    if (!answer_owed) (void)protocol::set_socket_deadline(fd->get(), deadline);
    auto frame = protocol::read_server_frame(fd->get());
    if (!frame) {
      if (frame.error().timed_out()) return timed_out();
      return std::unexpected("daemon response read failed: " + frame.error().to_string());
    }
    if (!*frame) return std::unexpected(std::string("daemon closed without a response"));
    auto* reply = std::get_if<protocol::server::Reply>(&**frame);
    if (!reply || reply->id != id) continue;
    if (!reply->result) return std::unexpected(reply->result.error().to_string());
    return std::move(*reply->result);
  }
}

bool process_ended(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // A zombie still answers kill(); its state says it has ended.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return !in.is_open();
  char state = stat[paren + 2];
  return state == 'Z' || state == 'X';
}

DaemonClient::DaemonClient(std::shared_ptr<EventRouter> router, shell::Host& host, DaemonClientOptions options)
    : router_(std::move(router)), host_(host), options_(std::move(options)) {}

DaemonClient::~DaemonClient() {
  stop();
}

void DaemonClient::stop() {
  {
    std::lock_guard lk(pump_mu_);
    stopping_ = true;
    if (pump_fd_ >= 0) ::shutdown(pump_fd_, SHUT_RDWR);
    for (int fd : late_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  pump_cv_.notify_all();
  if (pump_.joinable()) pump_.join();
  // A watcher woken above may still be sending its kill, which has a limit of its own.
  std::unique_lock lk(pump_mu_);
  late_cv_.wait_for(lk, options_.roundtrip_limit * 2 + 1s, [&] { return late_watchers_ == 0; });
}

std::chrono::milliseconds DaemonClient::limit_for(const protocol::DaemonRequest& request) const {
  auto limit = options_.roundtrip_limit;
  if (auto* w = std::get_if<protocol::request::Write>(&request); w && options_.write_bytes_per_second > 0)
    limit += std::chrono::milliseconds(w->data.size() * 1000 / options_.write_bytes_per_second);
  return limit;
}

void DaemonClient::watch_late_spawn(std::string path, std::uint64_t id, protocol::UniqueFd fd) {
  {
    std::lock_guard lk(pump_mu_);
    if (stopping_) return;
    late_fds_.push_back(fd.get());
    ++late_watchers_;
  }
  // Closed under the lock stop() shuts the connections down under, so it never meets a
  // descriptor number that has been reused.
  auto done = [this](protocol::UniqueFd& fd) {
    std::lock_guard lk(pump_mu_);
    std::erase(late_fds_, fd.get());
    fd.reset();
    --late_watchers_;
    late_cv_.notify_all();
  };
  auto shared = std::make_shared<protocol::UniqueFd>(std::move(fd));
  try {
    std::thread([this, path = std::move(path), id, shared, done]() mutable {
      protocol::UniqueFd& fd = *shared;
      (void)protocol::set_socket_timeouts(fd.get(), 0ms);
      for (;;) {
        auto frame = protocol::read_server_frame(fd.get());
        if (!frame || !*frame) break;  // the daemon went away, and the session with it
        auto* reply = std::get_if<protocol::server::Reply>(&**frame);
        if (!reply || reply->id != id) continue;
        auto* spawned = reply->result ? std::get_if<protocol::reply::Spawn>(&*reply->result) : nullptr;
        if (!spawned) break;
        // The page was told the spawn failed and has a session of its own: nobody can see
        // or end this one.
        auto killed = daemon_roundtrip(path, take_request_id(), protocol::request::Kill{spawned->session_id},
                                       options_.roundtrip_limit);
        std::string line = "[corvel] WARN daemon session " + spawned->session_id.to_string() +
                           " came after its spawn had timed out; " +
                           (killed ? std::string("killed it") : "could not kill it: " + killed.error()) + "\n";
        std::fputs(line.c_str(), stderr);
        break;
      }
      done(fd);
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[corvel] ERROR cannot watch a late daemon spawn: %s\n", e.what());
    done(*shared);
  }
}

std::optional<pid_t> DaemonClient::daemon_child() const {
  std::lock_guard lk(child_mu_);
  return daemon_child_;
}

DaemonOutcome DaemonClient::ensure_daemon(const protocol::DaemonRequest& request, std::uint64_t* daemon) {
  std::string path = protocol::app_socket_path();

  if (!daemon_is_listening(path, options_.probe_limit)) {
    if (auto stopped = start_daemon(path)) return std::move(*stopped);
    if (!await_daemon(path, options_.probe_limit)) return NoDaemon{};
  }

  if (auto h = daemon_hello(path); !h) return DaemonFailure{h.error()};
  spawn_daemon_event_pump(path);
  wait_reader_ready();

  if (daemon) *daemon = daemon_number_.load();

  std::uint64_t id = take_request_id();
  std::function<void(protocol::UniqueFd)> late;
  if (std::holds_alternative<protocol::request::Spawn>(request))
    late = [this, &path, id](protocol::UniqueFd fd) { watch_late_spawn(path, id, std::move(fd)); };
  auto reply = daemon_roundtrip(path, id, request, limit_for(request), late);
  if (!reply) return DaemonFailure{reply.error()};
  return std::move(*reply);
}

std::expected<void, std::string> DaemonClient::daemon_hello(const std::string& path) {
  if (hello_verified_.load(std::memory_order_acquire)) return {};
  std::uint64_t id = take_request_id();
  auto reply = daemon_roundtrip(path, id, protocol::request::Hello{kPluginClientName, kPluginProtocolVersion},
                                options_.roundtrip_limit);
  if (!reply) return std::unexpected(reply.error());
  auto* hello = std::get_if<protocol::reply::Hello>(&*reply);
  if (!hello) return std::unexpected("unexpected daemon hello response: " + protocol::debug_string(*reply));
  if (hello->protocol_version != kPluginProtocolVersion) {
    return std::unexpected("daemon PROTOCOL_VERSION mismatch (daemon=" + std::to_string(hello->protocol_version) +
                           ", plugin=" + std::to_string(kPluginProtocolVersion) + "); restart the daemon");
  }
  hello_verified_.store(true, std::memory_order_release);
  return {};
}

void DaemonClient::spawn_daemon_event_pump(const std::string& path) {
  bool expected = false;
  if (!reader_started_.compare_exchange_strong(expected, true)) return;
  std::lock_guard lk(pump_mu_);
  if (stopping_) return;
  pump_ = std::thread([this, path] { event_pump(path); });
}

void DaemonClient::wait_reader_ready() {
  std::unique_lock lk(pump_mu_);
  if (ready_ || stopping_ || !pump_.joinable()) return;
  // A reader in its back-off sleep tries again at once.
  kicked_ = true;
  pump_cv_.notify_all();
  pump_cv_.wait_for(lk, options_.reader_ready_limit, [&] { return ready_ || stopping_; });
}

bool DaemonClient::pump_sleep(std::chrono::milliseconds d) {
  std::unique_lock lk(pump_mu_);
  pump_cv_.wait_for(lk, d, [&] { return stopping_ || kicked_; });
  kicked_ = false;
  return !stopping_;
}

void DaemonClient::daemon_seen(pid_t pid) {
  std::uint64_t lost = 0;
  {
    std::lock_guard lk(pump_mu_);
    if (lost_pid_ != 0 && pid != lost_pid_) lost = lost_number_;
    lost_pid_ = 0;
    if (pid != daemon_pid_ || daemon_number_.load() == 0) {
      daemon_pid_ = pid;
      daemon_number_.fetch_add(1);
    }
    ready_ = true;
  }
  pump_cv_.notify_all();
  if (lost && on_lost_) on_lost_(lost);
}

void DaemonClient::check_lost() {
  std::uint64_t lost = 0;
  {
    std::lock_guard lk(pump_mu_);
    if (lost_pid_ == 0 || !process_ended(lost_pid_)) return;
    lost = lost_number_;
    lost_pid_ = 0;
    daemon_pid_ = 0;
  }
  if (on_lost_) on_lost_(lost);
}

void DaemonClient::event_pump(std::string path) {
  auto delay = kReaderFirstDelay;
  for (;;) {
    {
      std::lock_guard lk(pump_mu_);
      if (stopping_) return;
    }
    // A daemon that went away took its sessions with it; the page hears of it while the
    // reader looks for the next one.
    check_lost();
    auto fd = connect_daemon(path, options_.probe_limit);
    if (!fd) {
      if (!pump_sleep(delay)) return;
      delay = std::min(delay * 2, kReaderMaxDelay);
      continue;
    }
    delay = kReaderFirstDelay;
    {
      std::lock_guard lk(pump_mu_);
      if (stopping_) return;
      pump_fd_ = fd->get();
    }
    // The daemon subscribes a connection to the broadcast before it reads its first
    // request, so the answer to this hello (id 0, never drawn from the request counter)
    // proves that every event broadcast from now on reaches this reader, and names the
    // daemon that serves it.
    bool sent = static_cast<bool>(protocol::write_frame(
        fd->get(), protocol::ClientFrame{0, protocol::request::Hello{kPluginClientName, kPluginProtocolVersion}}));
    (void)protocol::set_socket_timeouts(fd->get(), 0ms);
    protocol::ServerFrameReader frames(fd->get());
    while (sent) {
      auto frame = frames.next();
      if (!frame || !*frame) break;
      if (auto* reply = std::get_if<protocol::server::Reply>(&**frame)) {
        if (reply->id != 0) continue;
        auto* hello = reply->result ? std::get_if<protocol::reply::Hello>(&*reply->result) : nullptr;
        daemon_seen(hello ? static_cast<pid_t>(hello->daemon_pid) : 0);
        continue;
      }
      auto* ev = std::get_if<protocol::server::Event>(&**frame);
      if (!ev) continue;
      // Not held while the page is merely behind: the router keeps those events, since the
      // daemon skips what a reader slow to take it misses. A session the page has paused
      // holds this reader, briefly (see RouterLimits::paused_wait), so that its shell waits
      // rather than its output piling up.
      router_->emit_daemon_text(ev->event.session_id, ev->event.json);
      router_->wait_while_paused(ev->event.session_id);
    }
    {
      std::lock_guard lk(pump_mu_);
      ready_ = false;
      pump_fd_ = -1;
      if (daemon_pid_ != 0) {
        lost_pid_ = daemon_pid_;
        lost_number_ = daemon_number_.load();
      }
    }
    fd->reset();
    if (!pump_sleep(kReaderLostPause)) return;
  }
}

}  // namespace corvel::plugin
