#include <corvel/daemon/connection.hpp>

#include <corvel/protocol/frame.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

namespace corvel::daemon {
namespace {

using protocol::DaemonError;
using protocol::DaemonErrorCode;

// Replies and events waiting for the writer, in the order they were queued.
class OutgoingQueue {
 public:
  using Item = std::variant<protocol::server::Reply, EncodedEvent>;

  bool push_reply(protocol::server::Reply reply) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    items_.emplace_back(std::move(reply));
    lk.unlock();
    cv_.notify_one();
    return true;
  }

  // Waits while the queue holds kMaxQueuedEvents events: a client that reads slowly holds
  // this connection's pump, and through the broadcast the sessions' output, for a while (see
  // kSlowClientWait) instead of losing events. False once the writer is gone or `cancel` is
  // set (wake the waiter with `wake`).
  bool push_event(EncodedEvent ev, const std::atomic<bool>& cancel) {
    std::unique_lock lk(mu_);
    room_cv_.wait(lk, [&] { return closed_ || cancel.load() || has_room(); });
    if (closed_ || cancel.load()) return false;
    event_bytes_ += ev.size();
    items_.emplace_back(std::move(ev));
    ++events_;
    lk.unlock();
    cv_.notify_one();
    return true;
  }

  void wake() {
    { std::lock_guard lk(mu_); }
    room_cv_.notify_all();
  }

  // Waits for the next item; nullopt once producers are done and the queue is drained.
  std::optional<Item> pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || producers_done_; });
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    if (auto* ev = std::get_if<EncodedEvent>(&item)) {
      const bool was_full = !has_room();
      --events_;
      event_bytes_ -= ev->size();
      if (was_full) {
        lk.unlock();
        room_cv_.notify_all();
      }
    }
    return item;
  }

  // The writer is gone: later pushes fail.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      items_.clear();
      events_ = 0;
      event_bytes_ = 0;
    }
    room_cv_.notify_all();
  }

  void producers_done() {
    {
      std::lock_guard lk(mu_);
      producers_done_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;       // the writer waits for items
  std::condition_variable room_cv_;  // the pump waits for room
  // Caller holds mu_. One event always fits, however large.
  bool has_room() const {
    return events_ == 0 || (events_ < kMaxQueuedEvents && event_bytes_ < kMaxQueuedEventBytes);
  }

  std::deque<Item> items_;
  std::size_t events_ = 0;
  std::size_t event_bytes_ = 0;
  bool closed_ = false;
  bool producers_done_ = false;
};

void warn_lagged(std::uint64_t n) {
  std::fprintf(stderr, "[corveld] WARN broadcast lagged by %llu events; dropping\n", static_cast<unsigned long long>(n));
}

void write_frames(int fd, OutgoingQueue& queue) {
  while (auto item = queue.pop()) {
    std::expected<void, protocol::FrameError> r;
    if (auto* reply = std::get_if<protocol::server::Reply>(&*item)) {
      r = protocol::write_frame(fd, protocol::ServerFrame{std::move(*reply)});
    } else {
      r = protocol::write_frame_payload(fd, *std::get<EncodedEvent>(*item).frame);
    }
    if (!r) break;
  }
  queue.close();
  ::shutdown(fd, SHUT_WR);
}

// The event that tells a client how many output bytes of one session it did not get.
EncodedEvent skip_event(const core::SessionId& session, std::uint64_t bytes) {
  protocol::DaemonEvent ev{session, "{\"type\":\"output_skipped\",\"bytes\":" + std::to_string(bytes) + "}"};
  EncodedEvent out;
  out.session = session;
  out.frame = std::make_shared<protocol::Bytes>(protocol::encode_server_frame(protocol::server::Event{std::move(ev)}));
  return out;
}

// `seen` holds, per session, how far this client's view of its output reaches. An event that
// begins further on means the broadcast skipped some of it for this client.
void pump_client_events(core::BroadcastReceiver<EncodedEvent> rx, OutputOffsets seen, OutgoingQueue& queue,
                        const std::atomic<bool>& cancel) {
  for (;;) {
    auto r = rx.recv(cancel);
    if (auto* ev = std::get_if<EncodedEvent>(&r)) {
      auto [at, fresh] = seen.try_emplace(ev->session, 0);
      const std::uint64_t begins = ev->pty_end - ev->pty_bytes;
      if (begins > at->second && !queue.push_event(skip_event(ev->session, begins - at->second), cancel)) return;
      if (ev->last) seen.erase(at);
      else at->second = ev->pty_end;
      if (!queue.push_event(std::move(*ev), cancel)) return;
    } else if (auto* lag = std::get_if<core::Lagged>(&r)) {
      warn_lagged(lag->missed);
    } else {
      return;  // closed or cancelled
    }
  }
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
    auto r = reg.resize(rs.session_id, rs.rows, rs.cols);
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

std::expected<void, protocol::FrameError> handle_connection(protocol::UniqueFd stream,
                                                            std::shared_ptr<DaemonRegistry> registry) {
  if (auto ok = protocol::enforce_peer_uid(stream.get()); !ok) {
    std::fprintf(stderr, "[corveld] rejecting client: %s\n", ok.error().c_str());
    return {};
  }
  const int fd = stream.get();
  OutgoingQueue queue;
  std::atomic<bool> cancel{false};
  // Without its writer and pump the connection cannot be served: it is closed, and only it.
  std::thread writer, pump;
  try {
    writer = std::thread([&] { write_frames(fd, queue); });
    pump = std::thread([&, sub = registry->subscribe_events()]() mutable {
      pump_client_events(std::move(sub.first), std::move(sub.second), queue, cancel);
    });
  } catch (const std::system_error&) {
    queue.producers_done();
    if (writer.joinable()) writer.join();
    return {};
  }

  std::expected<void, protocol::FrameError> result;
  for (;;) {
    auto frame = protocol::read_client_frame(fd);
    if (!frame) {
      result = std::unexpected(frame.error());
      break;
    }
    if (!*frame) break;  // the peer closed between frames
    protocol::server::Reply reply{(*frame)->id, handle_request(*registry, std::move((*frame)->request))};
    if (!queue.push_reply(std::move(reply))) break;
  }

  cancel.store(true);
  registry->events().wake_receivers();
  queue.wake();
  pump.join();
  queue.producers_done();
  writer.join();
  return result;
}

bool start_connection(protocol::UniqueFd stream, std::shared_ptr<DaemonRegistry> registry,
                      std::shared_ptr<std::atomic<std::size_t>> live) {
  try {
    std::thread([stream = std::move(stream), registry = std::move(registry), live]() mutable {
      (void)handle_connection(std::move(stream), std::move(registry));
      live->fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // The stream went with the lambda that never ran: the client sees its connection close.
    live->fetch_sub(1);
    return false;
  }
  return true;
}

}  // namespace corvel::daemon
