#include <corvel/plugin/event_router.hpp>

#include <corvel/core/json.hpp>

#include <vector>

namespace corvel::plugin {

std::string session_event_name(const SessionId& id) {
  std::string name(kSessionEventPrefix);
  id.uuid.append_to(name);
  return name;
}

bool is_exit_event(const Json& event) {
  if (!event.is_object()) return false;
  auto it = event.find("type");
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == "exited";
}

namespace {
// The payload around a session's pty_data bytes: keys in the order the page gets for every
// other event, {"event":{"bytes":[...],"type":"pty_data"},"session_id":"<id>"}.
constexpr std::string_view kPtyHead = "{\"event\":{\"bytes\":";
std::string pty_tail(const SessionId& id) {
  std::string tail = ",\"type\":\"pty_data\"},\"session_id\":\"";
  id.uuid.append_to(tail);
  tail += "\"}";
  return tail;
}

// The "type" of an event in the daemon's form, where it is the first key; empty otherwise.
std::string_view daemon_event_type(std::string_view text) {
  constexpr std::string_view kHead = "{\"type\":\"";
  if (!text.starts_with(kHead)) return {};
  auto end = text.find('"', kHead.size());
  return end == std::string_view::npos ? std::string_view{} : text.substr(kHead.size(), end - kHead.size());
}
}  // namespace

void EventRouter::begin_buffering(const SessionId& id) {
  std::lock_guard lk(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second.live && it->second.pending.exited && !(it->first == id))
      it = entries_.erase(it);
    else
      ++it;
  }
  entries_.try_emplace(id);
}

std::vector<Json> EventRouter::subscribe(const SessionId& id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  if (it->second.live) return {};
  std::vector<Json> out(std::make_move_iterator(it->second.pending.events.begin()),
                        std::make_move_iterator(it->second.pending.events.end()));
  if (it->second.pending.exited) {
    entries_.erase(it);
  } else {
    it->second.live = true;
    it->second.pending = {};
  }
  return out;
}

void EventRouter::forget(const SessionId& id) {
  std::lock_guard lk(mu_);
  entries_.erase(id);
}

void EventRouter::end_of_stream(const SessionId& id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.live)
    entries_.erase(it);
  else
    it->second.pending.exited = true;
}

void EventRouter::emit(const SessionId& id, Json event) {
  bool exit = is_exit_event(event);
  std::lock_guard lk(mu_);
  emit_locked(host_, id, std::move(event), exit);
}

void EventRouter::emit_to(shell::Host& host, const SessionId& id, Json event) {
  bool exit = is_exit_event(event);
  std::lock_guard lk(mu_);
  emit_locked(&host, id, std::move(event), exit);
}

void EventRouter::emit_locked(shell::Host* host, const SessionId& id, Json event, bool exit) {
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.live) {
    // The emission never waits on the page; its failure only loses this event.
    if (host) {
      Json payload = Json::object();
      payload["session_id"] = id.to_string();
      payload["event"] = std::move(event);
      (void)host->emit(session_event_name(id), std::move(payload));
    }
    if (exit) entries_.erase(it);
    return;
  }
  RouterEntry& entry = it != entries_.end() ? it->second : entries_[id];
  auto& q = entry.pending.events;
  if (q.size() >= kMaxPendingEvents) q.pop_front();
  q.push_back(std::move(event));
  if (exit) entry.pending.exited = true;
}

void EventRouter::emit_pty_data(const SessionId& id, std::span<const std::uint8_t> bytes) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.live) {
    if (host_) (void)host_->emit_bytes(session_event_name(id), kPtyHead, bytes, pty_tail(id));
    return;
  }
  emit_locked(host_, id, Json{{"type", "pty_data"}, {"bytes", std::vector<std::uint8_t>(bytes.begin(), bytes.end())}}, false);
}

void EventRouter::emit_daemon_text(const SessionId& id, std::string_view text) {
  std::string bytes;
  if (core::read_daemon_pty_data(text, bytes)) {
    emit_pty_data(id, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return;
  }
  // A live session's events go on as the daemon wrote them (a screen diff is large, and
  // parsing it costs far more than checking it); the exit and everything queued for a later
  // subscription become values.
  const std::string_view type = daemon_event_type(text);
  if (!type.empty() && type != "exited") {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.live) {
      if (host_ && core::is_json_text(text)) {
        std::string payload = "{\"event\":";
        payload.reserve(text.size() + 64);
        payload += text;
        payload += ",\"session_id\":\"";
        id.uuid.append_to(payload);
        payload += "\"}";
        // The page keeps only a session's latest diff: a newer one replaces one not yet delivered.
        (void)host_->emit_json_text(session_event_name(id), std::move(payload),
                                    type == "grid_diff" ? "grid_diff" : "");
      }
      return;
    }
  }
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return;
  emit(id, std::move(value));
}

void EventRouter::wait_for_room() {
  shell::Host* host;
  {
    std::lock_guard lk(mu_);
    host = host_;
    if (!host) return;
    ++waiting_;
  }
  host->wait_for_room();
  std::lock_guard lk(mu_);
  if (--waiting_ == 0) idle_cv_.notify_all();
}

void EventRouter::detach_host() {
  std::unique_lock lk(mu_);
  host_ = nullptr;
  // The host is going away: nobody may still be inside it once this returns.
  idle_cv_.wait(lk, [&] { return waiting_ == 0; });
}

bool EventRouter::has_entry(const SessionId& id) const {
  std::lock_guard lk(mu_);
  return entries_.contains(id);
}

bool EventRouter::is_live(const SessionId& id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.live;
}

std::size_t EventRouter::pending_count(const SessionId& id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? 0 : it->second.pending.events.size();
}

}  // namespace corvel::plugin
