#include <corvel/plugin/event_router.hpp>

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
bool is_pty_data_payload(const Json& payload) {
  if (!payload.is_object()) return false;
  auto ev = payload.find("event");
  if (ev == payload.end() || !ev->is_object()) return false;
  auto type = ev->find("type");
  auto bytes = ev->find("bytes");
  return type != ev->end() && type->is_string() && type->get_ref<const std::string&>() == "pty_data" &&
         bytes != ev->end() && bytes->is_array();
}
}  // namespace

bool merge_pty_data(Json& queued, const Json& next) {
  if (!is_pty_data_payload(queued) || !is_pty_data_payload(next)) return false;
  if (queued.value("session_id", Json()) != next.value("session_id", Json())) return false;
  Json& into = queued["event"]["bytes"];
  for (const auto& b : next["event"]["bytes"]) into.push_back(b);
  return true;
}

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
    if (host) {
      Json payload = Json::object();
      payload["session_id"] = id.to_string();
      payload["event"] = std::move(event);
      // The emission never waits on the page; its failure only loses this event.
      (void)host->emit_coalescing(session_event_name(id), std::move(payload), merge_pty_data);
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

void EventRouter::detach_host() {
  std::lock_guard lk(mu_);
  host_ = nullptr;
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
