#include <corvel/daemon/registry.hpp>

#include <corvel/base/util.hpp>
#include <corvel/protocol/messages.hpp>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

namespace corvel::daemon {
namespace {


std::string not_found(const core::SessionId& id) { return core::CoreError::session_not_found(id).to_string(); }

}  // namespace

std::shared_ptr<DaemonRegistry> DaemonRegistry::create() {
  return std::shared_ptr<DaemonRegistry>(new DaemonRegistry());
}

std::pair<core::BroadcastReceiver<EncodedEvent>, OutputOffsets> DaemonRegistry::subscribe_events() {
  OutputOffsets at_start;
  auto rx = events_.subscribe([&] { at_start = offsets_; });
  return {std::move(rx), std::move(at_start)};
}

std::size_t DaemonRegistry::session_count() const {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

std::expected<std::shared_ptr<core::Session>, std::string> DaemonRegistry::lookup(const core::SessionId& id) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::unexpected(not_found(id));
  return it->second;
}

std::expected<core::SessionId, std::string> DaemonRegistry::spawn(core::SpawnOpts opts) {
  std::error_code ec;
  std::filesystem::create_directories(opts.transcript_dir, ec);
  if (ec) return std::unexpected(core::os_error_text(ec.value()));

  auto spawned = core::Session::spawn(std::move(opts));
  if (!spawned) return std::unexpected(spawned.error().to_string());
  auto session = std::make_shared<core::Session>(std::move(spawned->session));
  core::SessionId id = session->id;
  {
    std::unique_lock lk(mu_);
    sessions_.insert_or_assign(id, session);
  }
  try {
    std::thread([self = shared_from_this(), id, rx = std::move(spawned->events)]() mutable {
      self->forward_session_events(id, std::move(rx));
    }).detach();
  } catch (const std::system_error& e) {
    // Nobody would carry this session's events: it must not run unseen.
    {
      std::unique_lock lk(mu_);
      sessions_.erase(id);
    }
    (void)session->pty->kill();
    return std::unexpected("forwarder thread: " + core::os_error_text(e.code().value()));
  }
  return id;
}

void DaemonRegistry::forward_session_events(core::SessionId id, core::Receiver<core::SessionEvent> rx) {
  std::uint64_t pty_end = 0;
  // Events that are already waiting are put without waking the connections for each one;
  // they are woken once the waiting events are in (or every kWakeEvery of them), so a burst
  // reaches each writer in runs it sends with one write.
  constexpr std::size_t kWakeEvery = 16;
  std::size_t unwoken = 0;
  auto next = [&] {
    auto ev = rx.try_recv();
    if (ev) return ev;
    if (unwoken) events_.wake_receivers();
    unwoken = 0;
    return rx.recv();
  };
  while (auto ev = next()) {
    auto encoded = EventFrame::encode(id, *ev);
    if (!encoded) {
      std::fprintf(stderr, "[corveld] failed to encode session event: %s\n", encoded.error().c_str());
      continue;
    }
    EncodedEvent out;
    out.session = id;
    if (auto* data = std::get_if<core::event::PtyData>(&*ev)) out.pty_bytes = data->bytes.size();
    out.last = std::holds_alternative<core::event::Exited>(*ev);
    ev.reset();
    auto payload = std::make_shared<const EventFrame>(std::move(*encoded));
    // A frame the peer would refuse is sent to no one; connections stay up and the loss is
    // counted, so it can be seen in the log rather than as a dropped connection.
    if (payload->size() > protocol::MAX_FRAME_LEN) {
      auto n = ++oversized_;
      std::fprintf(stderr, "[corveld] WARN dropped an event of %zu bytes, above the frame limit (%llu so far)\n",
                   payload->size(), static_cast<unsigned long long>(n));
      continue;
    }
    pty_end += out.pty_bytes;
    out.pty_end = pty_end;
    out.frame = std::move(payload);
    const bool last = out.last;
    // A client that would lose this event holds the session for a while (and through the
    // session's channels the shell), so a slow reader loses nothing; one that stays behind lags.
    events_.send_waiting_deferred(std::move(out), kSlowClientWait, [&] {
      if (last) offsets_.erase(id);
      else offsets_[id] = pty_end;
    });
    if (++unwoken >= kWakeEvery) {
      events_.wake_receivers();
      unwoken = 0;
    }
  }
  if (unwoken) events_.wake_receivers();
  std::unique_lock lk(mu_);
  sessions_.erase(id);
}

std::expected<void, std::string> DaemonRegistry::write(const core::SessionId& id, std::span<const std::uint8_t> bytes) {
  auto s = lookup(id);
  if (!s) return std::unexpected(s.error());
  auto r = (*s)->write(bytes);
  if (!r) return std::unexpected(r.error().to_string());
  return {};
}

std::expected<void, std::string> DaemonRegistry::resize(const core::SessionId& id, core::TermSize size) {
  if (size.empty()) return std::unexpected(std::string(core::kEmptyTermSizeError));
  auto s = lookup(id);
  if (!s) return std::unexpected(s.error());
  auto r = (*s)->resize(size);
  if (!r) return std::unexpected(r.error().to_string());
  return {};
}

std::expected<void, std::string> DaemonRegistry::kill(const core::SessionId& id) {
  auto s = lookup(id);
  if (!s) return std::unexpected(s.error());
  auto r = (*s)->pty->kill();
  if (!r) return std::unexpected(r.error().to_string());
  std::unique_lock lk(mu_);
  sessions_.erase(id);
  return {};
}

std::expected<void, std::string> DaemonRegistry::set_cwd(const core::SessionId& id, std::string cwd) {
  auto s = lookup(id);
  if (!s) return std::unexpected(s.error());
  (*s)->set_cwd(std::move(cwd));
  return {};
}

void DaemonRegistry::kill_all(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<core::Session>> all;
  {
    std::unique_lock lk(mu_);
    all.reserve(sessions_.size());
    for (auto& [id, s] : sessions_) all.push_back(std::move(s));
    sessions_.clear();
  }
  for (auto& s : all) (void)s->pty->kill();
  // The reader threads reap the shells, and escalate for those that ignore the hang-up; but
  // they end with the process, so the daemon waits here for every shell to be gone.
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (auto& s : all)
    if (!s->pty->wait_reaped(deadline)) s->pty->kill_now();
  deadline = std::chrono::steady_clock::now() + kStopKillWait;
  for (auto& s : all) (void)s->pty->wait_reaped(deadline);
}

}  // namespace corvel::daemon
