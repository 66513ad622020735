#include <corvel/daemon/registry.hpp>

#include <corvel/core/util.hpp>
#include <corvel/protocol/messages.hpp>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace corvel::daemon {
namespace {

const char* kDimensionsError = "terminal dimensions must be at least 1x1";

std::string not_found(const core::SessionId& id) { return core::CoreError::session_not_found(id).to_string(); }

}  // namespace

std::shared_ptr<DaemonRegistry> DaemonRegistry::create() {
  return std::shared_ptr<DaemonRegistry>(new DaemonRegistry());
}

core::BroadcastReceiver<EncodedEvent> DaemonRegistry::subscribe_events() { return events_.subscribe(); }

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
  std::thread([self = shared_from_this(), id, rx = std::move(spawned->events)]() mutable {
    self->forward_session_events(id, std::move(rx));
  }).detach();
  return id;
}

void DaemonRegistry::forward_session_events(core::SessionId id, core::Receiver<core::SessionEvent> rx) {
  while (auto ev = rx.recv()) {
    auto de = protocol::DaemonEvent::session_event(id, *ev);
    if (!de) {
      std::fprintf(stderr, "[corveld] failed to encode session event: %s\n", de.error().c_str());
      continue;
    }
    protocol::ServerFrame frame = protocol::server::Event{std::move(*de)};
    auto payload = std::make_shared<protocol::Bytes>(protocol::encode_server_frame(frame));
    // A frame the peer would refuse is sent to no one; connections stay up and the loss is
    // counted, so it can be seen in the log rather than as a dropped connection.
    if (payload->size() > protocol::MAX_FRAME_LEN) {
      auto n = ++oversized_;
      std::fprintf(stderr, "[corveld] WARN dropped an event of %zu bytes, above the frame limit (%llu so far)\n",
                   payload->size(), static_cast<unsigned long long>(n));
      continue;
    }
    // A client a whole ring behind holds the session for a while (and through the session's
    // channels the shell), so a slow reader loses nothing; one that stays behind lags.
    events_.send_waiting(std::move(payload), kSlowClientWait);
  }
  std::unique_lock lk(mu_);
  sessions_.erase(id);
}

std::expected<void, std::string> DaemonRegistry::write(const core::SessionId& id, std::span<const std::uint8_t> bytes) {
  auto s = lookup(id);
  if (!s) return std::unexpected(s.error());
  auto& writer = *(*s)->pty->writer;
  std::lock_guard lk(writer.mutex());
  auto r = writer.write_all(bytes);
  if (!r) return std::unexpected(r.error().to_string());
  return {};
}

std::expected<void, std::string> DaemonRegistry::resize(const core::SessionId& id, std::uint16_t rows,
                                                        std::uint16_t cols) {
  if (rows == 0 || cols == 0) return std::unexpected(std::string(kDimensionsError));
  auto s = lookup(id);
  if (!s) return std::unexpected(s.error());
  auto r = (*s)->resize(rows, cols);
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

void DaemonRegistry::kill_all() {
  std::vector<std::shared_ptr<core::Session>> all;
  {
    std::unique_lock lk(mu_);
    all.reserve(sessions_.size());
    for (auto& [id, s] : sessions_) all.push_back(std::move(s));
    sessions_.clear();
  }
  for (auto& s : all) (void)s->pty->kill();
}

}  // namespace corvel::daemon
