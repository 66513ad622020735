#include <corvel/base/threads.hpp>
#include <corvel/daemon/connection.hpp>

#include <corvel/protocol/frame.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace corvel::daemon {
namespace {

using protocol::DaemonError;
using protocol::DaemonErrorCode;

// Replies waiting for the writer, in the order they were queued. Events do not pass through
// here: the writer takes them from the broadcast itself, so an event costs no hand-off
// between threads on its way to the socket, and a client that does not read holds its
// backlog in the broadcast ring (bounded, counted once for all connections) rather than in a
// queue of its own.
class ReplyQueue {
 public:
  // False once the writer is gone.
  bool push(protocol::server::Reply reply) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    items_.push_back(std::move(reply));
    return true;
  }

  void take_all(std::deque<protocol::server::Reply>& out) {
    std::lock_guard lk(mu_);
    out.swap(items_);
    items_.clear();
  }

  // The writer is gone: later pushes fail.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::deque<protocol::server::Reply> items_;
  bool closed_ = false;
};

// What the connection's reader and its writer share.
struct Outgoing {
  ReplyQueue replies;
  // Set (then the broadcast's receivers woken) when a reply is queued or the reader has
  // ended; the writer's wait for events returns for it.
  std::atomic<bool> attention{false};
  std::atomic<bool> stopping{false};  // the reader has ended: send the queued replies, then end
  // For the writer's wait once the broadcast has closed and only replies can come.
  std::mutex mu;
  std::condition_variable cv;

  void notify(DaemonRegistry& registry) {
    attention.store(true);
    registry.events().wake_receivers();
    { std::lock_guard lk(mu); }
    cv.notify_all();
  }
};

void warn_lagged(std::uint64_t n) {
  std::fprintf(stderr, "[corveld] WARN broadcast lagged by %llu events; dropping\n",
               static_cast<unsigned long long>(n));
}

// Peers (by process) with a connection that the sessions had to wait for and that has not
// caught up since. The next connection from such a peer starts excused, so a client that
// stalls and reconnects holds up the sessions once, not on every connection; it is
// forgotten once one of its connections is seen reading.
class StalledPeers {
 public:
  bool has(pid_t pid) {
    std::lock_guard lk(mu_);
    return pid > 0 && pids_.contains(pid);
  }
  void remember(pid_t pid) {
    if (pid <= 0) return;
    std::lock_guard lk(mu_);
    if (pids_.size() >= kMaxKept && !pids_.contains(pid)) pids_.clear();
    pids_.insert(pid);
  }
  void forget(pid_t pid) {
    std::lock_guard lk(mu_);
    pids_.erase(pid);
  }

 private:
  static constexpr std::size_t kMaxKept = 1024;
  std::mutex mu_;
  std::unordered_set<pid_t> pids_;
};

StalledPeers& stalled_peers() {
  static StalledPeers peers;
  return peers;
}

pid_t peer_pid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return cred.pid;
}

// What a client that never reads can hold of a connection's writes: more than this written
// means it has read.
std::size_t send_buffer_bytes(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len) != 0 || v <= 0) return 1 << 20;
  return static_cast<std::size_t>(v);
}

// Every connection being served, for the serve loop to close those that never speak. A
// connection leaves before its descriptor is closed, and is shut down only under the lock,
// so a descriptor number that has been reused is never touched.
class Connections {
 public:
  struct Entry {
    int fd;
    std::chrono::steady_clock::time_point accepted;
    bool framed = false;
  };
  using Handle = std::list<Entry>::iterator;

  Handle add(int fd) {
    std::lock_guard lk(mu_);
    return entries_.insert(entries_.end(), Entry{fd, std::chrono::steady_clock::now()});
  }
  void framed(Handle h) {
    std::lock_guard lk(mu_);
    h->framed = true;
  }
  void remove(Handle h) {
    std::lock_guard lk(mu_);
    entries_.erase(h);
  }
  std::size_t close_silent(std::chrono::steady_clock::time_point accepted_before) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto& e : entries_) {
      if (e.framed || e.accepted >= accepted_before || e.fd < 0) continue;
      ::shutdown(e.fd, SHUT_RDWR);
      e.fd = -1;  // once is enough
      ++n;
    }
    return n;
  }
  bool evict_oldest_silent() {
    std::lock_guard lk(mu_);
    for (auto& e : entries_) {  // in the order they were accepted
      if (e.framed || e.fd < 0) continue;
      ::shutdown(e.fd, SHUT_RDWR);
      e.fd = -1;
      return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::list<Entry> entries_;
};

Connections& connections() {
  static Connections table;
  return table;
}

// Frames gathered for one write: everything that is ready goes out in one system call, up
// to these bounds.
constexpr std::size_t kBatchFrames = 256;
constexpr std::size_t kBatchBytes = 512 * 1024;

class Batch {
 public:
  void add_reply(protocol::server::Reply reply) {
    replies_.push_back(protocol::encode_server_frame(protocol::ServerFrame{std::move(reply)}));
    add(replies_.back());
  }
  void add_event(EncodedEvent ev) {
    add(ev.frame->payload());
    events_.push_back(std::move(ev.frame));
  }
  bool full() const { return spans_.size() >= kBatchFrames || bytes_ >= kBatchBytes; }
  // What it can still take before it is full.
  std::size_t frames_left() const { return spans_.size() < kBatchFrames ? kBatchFrames - spans_.size() : 0; }
  std::size_t bytes_left() const { return bytes_ < kBatchBytes ? kBatchBytes - bytes_ : 0; }
  bool empty() const { return spans_.empty(); }
  // Payload bytes of every flush that went out.
  std::uint64_t sent() const { return sent_; }

  // A frame the client would refuse is never sent: it ends the writer, as a failed write does.
  bool flush(int fd) {
    if (spans_.empty()) return true;
    auto r = protocol::write_frame_payloads(fd, spans_);
    if (r) sent_ += bytes_;
    spans_.clear();
    replies_.clear();
    events_.clear();
    bytes_ = 0;
    return r.has_value();
  }

 private:
  void add(std::span<const std::uint8_t> frame) {
    bytes_ += frame.size();
    spans_.push_back(frame);
  }
  std::vector<std::span<const std::uint8_t>> spans_;
  std::deque<protocol::Bytes> replies_;  // a deque: growing it never moves what spans_ points at
  std::vector<std::shared_ptr<const EventFrame>> events_;
  std::size_t bytes_ = 0;
  std::uint64_t sent_ = 0;
};

// The writer: the only thread that writes the socket. It sends replies as they are queued
// and every broadcast event from its subscription on, both in the order they became ready;
// what is ready at once goes out in one gathered write. `seen` holds, per session, how far
// this client's view of its output reaches: an event that begins further on means the
// broadcast skipped some of it for this client, which is told so first.
void write_frames(int fd, Outgoing& out, const DaemonRegistry& registry, core::BroadcastReceiver<EncodedEvent> rx,
                  OutputOffsets seen, pid_t peer) {
  Batch batch;
  std::deque<protocol::server::Reply> replies;
  bool events_open = true;
  // What the client is told in place of what it skipped; filled under the broadcast's lock.
  std::vector<EncodedEvent> settled;
  rx.on_lag([&](std::uint64_t from, std::uint64_t to) { registry.settle_lag(from, to, seen, settled); });
  // A client the sessions had to wait for is not waited for on its next connection until
  // it has caught up (or that connection shows it reads).
  rx.on_held([peer](bool held) {
    if (held)
      stalled_peers().remember(peer);
    else
      stalled_peers().forget(peer);
  });
  const bool probation = rx.on_probation();
  const std::size_t proof = probation ? send_buffer_bytes(fd) : 0;
  auto take_event = [&](EncodedEvent ev) {
    auto [at, fresh] = seen.try_emplace(ev.session, 0);
    const std::uint64_t begins = ev.pty_end - ev.pty_bytes;
    if (begins > at->second) batch.add_event(output_skipped_event(ev.session, begins - at->second));
    if (ev.last)
      seen.erase(at);
    else
      at->second = ev.pty_end;
    batch.add_event(std::move(ev));
  };
  using Result = core::BroadcastReceiver<EncodedEvent>::Result;
  // False for the end of the broadcast (or nothing).
  auto take_result = [&](Result& r) {
    if (auto* ev = std::get_if<EncodedEvent>(&r)) {
      take_event(std::move(*ev));
      return true;
    }
    if (auto* lag = std::get_if<core::Lagged>(&r)) {
      warn_lagged(lag->missed);
      for (auto& ev : settled) batch.add_event(std::move(ev));
      settled.clear();
      return true;
    }
    return false;
  };
  std::vector<Result> ready;
  // One receive: waits only when nothing is gathered yet, and then for one event; without a
  // wait it takes every event that is ready, as far as the batch has room, in one go. False
  // when nothing came.
  auto receive = [&](bool wait) {
    if (!events_open) {
      if (wait) {
        std::unique_lock lk(out.mu);
        out.cv.wait(lk, [&] { return out.attention.load(); });
      }
      return false;
    }
    if (wait) {
      Result r = rx.recv(out.attention);
      if (take_result(r)) return true;
      if (!out.attention.load()) events_open = false;  // the broadcast has closed
      return false;
    }
    ready.clear();
    if (rx.take_ready(ready, batch.frames_left(), batch.bytes_left()) == 0) return false;
    for (auto& r : ready) take_result(r);
    ready.clear();
    return true;
  };

  bool ok = true;
  while (ok) {
    out.attention.store(false);
    const bool stop = out.stopping.load();
    out.replies.take_all(replies);
    for (auto& r : replies) {
      batch.add_reply(std::move(r));
      if (batch.full()) ok = ok && batch.flush(fd);
    }
    replies.clear();
    if (stop || !ok) break;
    while (ok && !batch.full() && receive(batch.empty())) {
    }
    ok = ok && batch.flush(fd);
    if (probation && batch.sent() > proof && rx.on_probation()) {
      rx.end_probation();
      stalled_peers().forget(peer);
    }
  }
  if (ok) (void)batch.flush(fd);
  out.replies.close();
  ::shutdown(fd, SHUT_WR);
}

struct RequestVisitor {
  DaemonRegistry& reg;

  protocol::ReplyResult operator()(protocol::request::Hello& h) const {
    if (h.protocol_version != protocol::PROTOCOL_VERSION)
      return std::unexpected(DaemonError{DaemonErrorCode::ProtocolMismatch,
                                         "unsupported protocol version " + std::to_string(h.protocol_version)});
    return protocol::reply::Hello{protocol::PROTOCOL_VERSION, static_cast<std::uint32_t>(::getpid())};
  }
  protocol::ReplyResult operator()(protocol::request::Spawn& s) const {
    if (s.refusal) return std::unexpected(DaemonError{DaemonErrorCode::SpawnFailed, *s.refusal});
    auto id = reg.spawn(std::move(s.opts));
    if (!id) return std::unexpected(DaemonError{DaemonErrorCode::SpawnFailed, id.error()});
    return protocol::reply::Spawn{*id};
  }
  protocol::ReplyResult operator()(protocol::request::Write& w) const {
    auto r = reg.write(w.session_id, w.data);
    if (!r) return std::unexpected(DaemonError{DaemonErrorCode::Io, r.error()});
    return protocol::reply::Ack{};
  }
  protocol::ReplyResult operator()(protocol::request::Resize& rs) const {
    auto r = reg.resize(rs.session_id, rs.size());
    if (!r) return std::unexpected(DaemonError{DaemonErrorCode::Io, r.error()});
    return protocol::reply::Ack{};
  }
  protocol::ReplyResult operator()(protocol::request::Kill& k) const {
    auto r = reg.kill(k.session_id);
    if (!r) return std::unexpected(DaemonError{DaemonErrorCode::NotFound, r.error()});
    return protocol::reply::Ack{};
  }
  protocol::ReplyResult operator()(protocol::request::SetCwd& c) const {
    auto r = reg.set_cwd(c.session_id, std::move(c.cwd));
    if (!r) return std::unexpected(DaemonError{DaemonErrorCode::NotFound, r.error()});
    return protocol::reply::Ack{};
  }
};

}  // namespace

protocol::ReplyResult handle_request(DaemonRegistry& registry, protocol::DaemonRequest request) {
  return std::visit(RequestVisitor{registry}, request);
}

namespace {

// A connection's reader and its writer run on threads kept from earlier connections: the
// application makes two connections for every keystroke, and a new thread would wait behind
// everything runnable on a busy machine before it could answer.
core::ThreadReuse& connection_threads() {
  static core::ThreadReuse threads;
  return threads;
}

// Signalled by the writer as its last act, so the reader can wait for it as for a join.
struct WriterDone {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Notified under the lock: the reader returns (and this goes) only once it is released.
  void set() {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
};

}  // namespace

namespace {

std::expected<void, protocol::FrameError> serve_connection(const protocol::UniqueFd& stream,
                                                           std::shared_ptr<DaemonRegistry> registry,
                                                           std::optional<Connections::Handle> entry) {
  if (auto ok = protocol::enforce_peer_uid(stream.get()); !ok) {
    std::fprintf(stderr, "[corveld] rejecting client: %s\n", ok.error().c_str());
    return {};
  }
  const int fd = stream.get();
  const pid_t peer = peer_pid(fd);
  Outgoing out;
  WriterDone writer;
  // Without its writer the connection cannot be served: it is closed, and only it.
  if (!connection_threads().run([&, sub = registry->subscribe_events(stalled_peers().has(peer))]() mutable {
        write_frames(fd, out, *registry, std::move(sub.first), std::move(sub.second), peer);
        writer.set();
      }))
    return {};

  std::expected<void, protocol::FrameError> result;
  bool framed = false;
  for (;;) {
    auto frame = protocol::read_client_frame(fd);
    if (!frame) {
      result = std::unexpected(frame.error());
      break;
    }
    if (!*frame) break;  // the peer closed between frames
    if (!std::exchange(framed, true) && entry) connections().framed(*entry);
    protocol::server::Reply reply{(*frame)->id, handle_request(*registry, std::move((*frame)->request))};
    if (!out.replies.push(std::move(reply))) break;
    out.notify(*registry);
  }

  out.stopping.store(true);
  out.notify(*registry);
  writer.wait();
  return result;
}

// Leaves the table of connections before the descriptor closes (see Connections).
struct Served {
  protocol::UniqueFd stream;
  Connections::Handle entry;
  Served(protocol::UniqueFd s) : stream(std::move(s)), entry(connections().add(stream.get())) {}
  Served(Served&& o) noexcept : stream(std::move(o.stream)), entry(o.entry) { o.moved = true; }
  ~Served() {
    if (moved) return;
    connections().remove(entry);
    stream.reset();
  }
  bool moved = false;
};

}  // namespace

std::expected<void, protocol::FrameError> handle_connection(protocol::UniqueFd stream,
                                                            std::shared_ptr<DaemonRegistry> registry) {
  return serve_connection(stream, std::move(registry), std::nullopt);
}

std::size_t close_silent_connections(std::chrono::steady_clock::time_point accepted_before) {
  return connections().close_silent(accepted_before);
}

bool evict_oldest_silent_connection() {
  return connections().evict_oldest_silent();
}

bool start_connection(protocol::UniqueFd stream, std::shared_ptr<DaemonRegistry> registry,
                      std::shared_ptr<std::atomic<std::size_t>> live) {
  if (connection_threads().run([served = Served(std::move(stream)), registry = std::move(registry), live]() mutable {
        (void)serve_connection(served.stream, std::move(registry), served.entry);
        { Served done(std::move(served)); }
        live->fetch_sub(1);
      }))
    return true;
  // The stream went with the job that never ran: the client sees its connection close.
  live->fetch_sub(1);
  return false;
}

}  // namespace corvel::daemon
