#include <corvel/daemon/registry.hpp>

#include <corvel/base/util.hpp>
#include <corvel/protocol/messages.hpp>

#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

namespace corvel::daemon {

std::shared_ptr<DaemonRegistry> DaemonRegistry::create() {
  return std::shared_ptr<DaemonRegistry>(new DaemonRegistry());
}

// A receiver that has fallen this far behind on ended sessions is told of the oldest ones no
// more; far beyond what any number of real sessions ends while a client stalls.
constexpr std::size_t kMaxEndedKept = 65536;

EncodedEvent output_skipped_event(const core::SessionId& session, std::uint64_t bytes) {
  EncodedEvent out;
  out.session = session;
  // Carries no path, so its JSON cannot fail.
  out.frame = std::make_shared<const EventFrame>(*EventFrame::encode(session, core::event::OutputSkipped{bytes}));
  return out;
}

std::pair<core::BroadcastReceiver<EncodedEvent>, OutputOffsets> DaemonRegistry::subscribe_events(bool probation) {
  OutputOffsets at_start;
  auto rx = events_.subscribe(
      [&] {
        at_start.reserve(offsets_.size());
        for (const auto& [id, st] : offsets_) at_start.emplace(id, st.pty_end);
      },
      probation);
  return {std::move(rx), std::move(at_start)};
}

void DaemonRegistry::dropped(const EncodedEvent& e) {
  if (e.last) {
    base_.erase(e.session);
    return;
  }
  auto [at, fresh] = base_.try_emplace(e.session, Standing{e.pty_end, 0});
  if (fresh) {
    // Its first event (the ring drops in order); where it was born is known beside the ring.
    auto live = offsets_.find(e.session);
    at->second.born = live != offsets_.end() ? live->second.born : 0;
  }
  at->second.pty_end = e.pty_end;
}

void DaemonRegistry::settle_lag(std::uint64_t from, std::uint64_t to, OutputOffsets& seen,
                                std::vector<EncodedEvent>& out) const {
  for (const auto& [id, st] : base_) {
    auto at = seen.find(id);
    if (at == seen.end()) {
      // Born after this receiver's place: all it knew of it, it skipped.
      if (st.born < from || st.pty_end == 0) continue;
      at = seen.emplace(id, 0).first;
    }
    if (st.pty_end > at->second) {
      out.push_back(output_skipped_event(id, st.pty_end - at->second));
      at->second = st.pty_end;
    }
  }
  for (const auto& e : ended_) {
    if (e.seq < from) continue;
    if (e.seq >= to) break;
    auto at = seen.find(e.session);
    const std::uint64_t had = at != seen.end() ? at->second : 0;
    if (e.pty_end > had) out.push_back(output_skipped_event(e.session, e.pty_end - had));
    EncodedEvent exited;
    exited.session = e.session;
    exited.frame = e.exited;
    exited.last = true;
    exited.pty_end = e.pty_end;
    out.push_back(std::move(exited));
    if (at != seen.end()) seen.erase(at);
  }
}

std::size_t DaemonRegistry::session_count() const {
  return sessions_.size();
}

std::expected<core::SessionId, std::string> DaemonRegistry::spawn(core::SpawnOpts opts) {
  std::error_code ec;
  std::filesystem::create_directories(opts.transcript_dir, ec);
  if (ec) return std::unexpected(core::os_error_text(ec.value()));

  auto spawned = core::Session::spawn(std::move(opts));
  if (!spawned) return std::unexpected(spawned.error().to_string());
  auto session = std::make_shared<core::Session>(std::move(spawned->session));
  core::SessionId id = session->id;
  sessions_.insert(id, session);
  ++forwarding_;
  try {
    std::thread forwarder(
        [self = shared_from_this(), id, killed = session->pty->killed, rx = std::move(spawned->events)]() mutable {
          self->forward_session_events(id, std::move(rx), std::move(killed));
          --self->forwarding_;
        });
    // Linux thread names hold 15 bytes; naming is cosmetic.
    ::pthread_setname_np(forwarder.native_handle(), "osmira-forward");
    forwarder.detach();
  } catch (const std::system_error& e) {
    --forwarding_;
    // Nobody would carry this session's events: it must not run unseen.
    sessions_.remove(id);
    (void)session->pty->kill();
    return std::unexpected("forwarder thread: " + core::os_error_text(e.code().value()));
  }
  return id;
}

void DaemonRegistry::forward_session_events(core::SessionId id, core::Receiver<core::SessionEvent> rx,
                                            std::shared_ptr<const std::atomic<bool>> killed) {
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
    // Once the session is killed, what it still had queued for the screen is drawn nowhere:
    // it is counted, not sent, so a killed session ends at once instead of holding its queue
    // (and its threads) until the slowest client has taken all of it. The `exited` after it
    // then begins past what every client saw, and each is told the bytes it skipped.
    if (killed && killed->load(std::memory_order_acquire)) {
      if (auto* data = std::get_if<core::event::PtyData>(&*ev)) {
        pty_end += data->bytes.size();
        // A client subscribing now starts from here, as if the bytes had been sent.
        events_.with_lock([&] {
          if (auto at = offsets_.find(id); at != offsets_.end()) at->second.pty_end = pty_end;
        });
        continue;
      }
      if (std::holds_alternative<core::event::GridDiffEv>(*ev)) continue;
    }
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
    auto frame = out.frame;
    events_.send_waiting_deferred(std::move(out), kSlowClientWait, [&](const core::BroadcastPut<EncodedEvent>& put) {
      if (!last) {
        auto [at, fresh] = offsets_.try_emplace(id, Standing{pty_end, put.seq()});
        at->second.pty_end = pty_end;
        return;
      }
      offsets_.erase(id);
      if (!put.heard()) return;
      const std::uint64_t lowest = put.lowest_pos();
      while (!ended_.empty() && (ended_.front().seq < lowest || ended_.size() >= kMaxEndedKept)) ended_.pop_front();
      ended_.push_back(Ended{put.seq(), id, pty_end, std::move(frame)});
    });
    if (++unwoken >= kWakeEvery) {
      events_.wake_receivers();
      unwoken = 0;
    }
  }
  if (unwoken) events_.wake_receivers();
  sessions_.remove(id);
}

std::expected<void, std::string> DaemonRegistry::write(const core::SessionId& id, std::span<const std::uint8_t> bytes) {
  auto s = sessions_.find(id);
  if (!s) return std::unexpected(s.error());
  auto r = (*s)->write(bytes, kWriteStall);
  if (!r) return std::unexpected(r.error().to_string());
  return {};
}

std::expected<void, std::string> DaemonRegistry::resize(const core::SessionId& id, core::TermSize size) {
  if (size.empty()) return std::unexpected(std::string(core::kEmptyTermSizeError));
  auto s = sessions_.find(id);
  if (!s) return std::unexpected(s.error());
  auto r = (*s)->resize(size);
  if (!r) return std::unexpected(r.error().to_string());
  return {};
}

std::expected<void, std::string> DaemonRegistry::kill(const core::SessionId& id) {
  auto s = sessions_.find(id);
  if (!s) return std::unexpected(s.error());
  auto r = (*s)->pty->kill();
  if (!r) return std::unexpected(r.error().to_string());
  sessions_.remove(id);
  return {};
}

std::expected<void, std::string> DaemonRegistry::set_cwd(const core::SessionId& id, std::string cwd) {
  auto s = sessions_.find(id);
  if (!s) return std::unexpected(s.error());
  (*s)->set_cwd(std::move(cwd));
  return {};
}

void DaemonRegistry::kill_all(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<core::Session>> all = sessions_.take_all();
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
