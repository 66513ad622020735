#include <corvel/plugin/event_router.hpp>

#include <corvel/core/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

namespace corvel::plugin {

std::string session_event_name(const SessionId& id) {
  std::string name(kSessionEventPrefix);
  id.uuid.append_to(name);
  return name;
}

namespace {
constexpr std::string_view kPtyData = core::event_tag<core::event::PtyData>;
constexpr std::string_view kGridDiff = core::event_tag<core::event::GridDiffEv>;
constexpr std::string_view kExited = core::event_tag<core::event::Exited>;
constexpr std::string_view kOutputFlushed = core::event_tag<core::event::OutputFlushed>;
constexpr std::string_view kOutputSkipped = core::event_tag<core::event::OutputSkipped>;
}  // namespace

bool is_exit_event(const Json& event) {
  if (!event.is_object()) return false;
  auto it = event.find("type");
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == kExited;
}

namespace {

// Bytes of live output that go to the page in one turn of the drain, per session.
constexpr std::size_t kDrainStep = 1u << 20;
// Held output is joined into pieces of up to this size.
constexpr std::size_t kHeldPiece = 256u << 10;

// The payload around a session's pty_data bytes: keys in the order the page gets for every
// other event, {"event":{"bytes":[...],"type":"pty_data"},"session_id":"<id>"}. Skipped
// output is the same head around a number: {"event":{"bytes":N,"type":"output_skipped"},...}.
constexpr std::string_view kPtyHead = "{\"event\":{\"bytes\":";
std::string payload_tail(std::string_view type, const SessionId& id) {
  std::string tail = ",\"type\":\"";
  tail += type;
  tail += "\"},\"session_id\":\"";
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

HeldEvent value_event(Json value) {
  HeldEvent ev;
  ev.exit = is_exit_event(value);
  if (value.is_object()) {
    auto t = value.find("type");
    const bool typed = t != value.end() && t->is_string();
    ev.grid_diff = typed && t->get_ref<const std::string&>() == kGridDiff;
    ev.flush = typed && t->get_ref<const std::string&>() == kOutputFlushed;
  }
  ev.value = std::move(value);
  return ev;
}

HeldEvent bytes_event(std::span<const std::uint8_t> bytes) {
  HeldEvent ev;
  ev.kind = HeldEvent::Kind::Bytes;
  ev.data.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return ev;
}

// What an event counts against the byte bounds: about the memory it takes here.
std::size_t cost_of(const HeldEvent& ev) {
  switch (ev.kind) {
    case HeldEvent::Kind::Value:
      return shell::json_text(ev.value).size() + 64;
    case HeldEvent::Kind::Text:
    case HeldEvent::Kind::Bytes:
      return ev.data.size() + 64;
    case HeldEvent::Kind::Skipped:
      return 64;
  }
  return 64;
}

Json to_value(HeldEvent& ev) {
  switch (ev.kind) {
    case HeldEvent::Kind::Value:
      return std::move(ev.value);
    case HeldEvent::Kind::Text:
      return Json::parse(ev.data, nullptr, false);
    case HeldEvent::Kind::Bytes:
      return *core::event_to_json_value(
          core::event::PtyData{std::vector<std::uint8_t>(ev.data.begin(), ev.data.end())});
    case HeldEvent::Kind::Skipped:
      return *core::event_to_json_value(core::event::OutputSkipped{ev.count});
  }
  return Json();
}

// The page reads a screen diff's cells only to repaint from a snapshot (it draws from the
// output), and a flood's diffs carry up to a megabyte of cells each, which the page would
// have to evaluate and collect many times a second for nothing. So a live diff that is no
// snapshot reaches it with its rows and scrollback empty, every other member as it was.
constexpr std::array<std::string_view, 2> kCellMembers = {"rows", "scrollback_appended"};

// The daemon's text of a grid_diff event without its cells; nothing when it is a snapshot or
// not in that form.
std::optional<std::string> diff_text_without_cells(std::string_view text) {
  std::vector<core::JsonMember> top, diff;
  auto find = [](const std::vector<core::JsonMember>& m, std::string_view key) {
    return std::find_if(m.begin(), m.end(), [&](const core::JsonMember& x) { return x.key == key; });
  };
  if (!core::json_object_members(text, top)) return std::nullopt;
  auto d = find(top, "diff");
  if (d == top.end() || !core::json_object_members(d->value, diff)) return std::nullopt;
  auto snapshot = find(diff, "snapshot");
  if (snapshot == diff.end() || snapshot->value != "false") return std::nullopt;
  std::string out;
  out.reserve(text.size() < 4096 ? text.size() : 4096);
  const char* at = text.data();
  for (const auto& m : diff) {
    if (std::find(kCellMembers.begin(), kCellMembers.end(), m.key) == kCellMembers.end()) continue;
    out.append(at, static_cast<std::size_t>(m.value.data() - at));
    out += "[]";
    at = m.value.data() + m.value.size();
  }
  out.append(at, static_cast<std::size_t>(text.data() + text.size() - at));
  return out;
}

// The same for a diff given as a value.
std::optional<Json> diff_value_without_cells(const Json& event) {
  auto d = event.find("diff");
  if (d == event.end() || !d->is_object()) return std::nullopt;
  auto snapshot = d->find("snapshot");
  if (snapshot == d->end() || *snapshot != false) return std::nullopt;
  Json diff = Json::object();
  for (auto it = d->begin(); it != d->end(); ++it) {
    const bool cells = std::find(kCellMembers.begin(), kCellMembers.end(), it.key()) != kCellMembers.end();
    diff[it.key()] = cells ? Json::array() : it.value();
  }
  Json out = Json::object();
  for (auto it = event.begin(); it != event.end(); ++it) out[it.key()] = it.key() == "diff" ? diff : it.value();
  return out;
}

}  // namespace

EventRouter::EventRouter(shell::Host* host, RouterLimits limits) : host_(host), limits_(limits) {}

EventRouter::~EventRouter() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  drain_cv_.notify_all();
  resume_cv_.notify_all();
  if (drain_.joinable()) drain_.join();
}

void EventRouter::erase(Entries::iterator it) {
  sub_cost(it->second, it->second.pending.bytes);
  held_.erase(it->first);
  entries_.erase(it);
  resume_cv_.notify_all();  // a producer waiting on this session's pause goes on
}

void EventRouter::begin_buffering(const SessionId& id) {
  std::lock_guard lk(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (!it->second.live && it->second.pending.exited && !(it->first == id)) erase(it);
    it = next;
  }
  RouterEntry& entry = entries_[id];
  if (!entry.live && !entry.announced) {
    sub_cost(entry, entry.pending.bytes);
    entry.announced = true;
  }
}

std::vector<Json> EventRouter::subscribe(const SessionId& id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  if (it->second.live) return {};
  std::vector<Json> out;
  out.reserve(it->second.pending.events.size());
  for (auto& ev : it->second.pending.events) {
    Json v = to_value(ev);
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  if (it->second.pending.exited) {
    erase(it);
  } else {
    sub_cost(it->second, it->second.pending.bytes);
    it->second.live = true;
    it->second.pending = {};
  }
  return out;
}

void EventRouter::forget(const SessionId& id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) erase(it);
}

void EventRouter::end_of_stream(const SessionId& id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.live && it->second.pending.events.empty())
    erase(it);
  else
    it->second.pending.exited = true;  // a live entry goes once its held events are out
}

void EventRouter::emit(const SessionId& id, Json event) {
  HeldEvent ev = value_event(std::move(event));
  std::lock_guard lk(mu_);
  route(host_, id, std::move(ev), true);
}

void EventRouter::emit_to(shell::Host& host, const SessionId& id, Json event) {
  if (&host == host_) return emit(id, std::move(event));
  HeldEvent ev = value_event(std::move(event));
  std::lock_guard lk(mu_);
  route(&host, id, std::move(ev), false);
}

void EventRouter::emit_pty_data(const SessionId& id, std::span<const std::uint8_t> bytes) {
  HeldEvent ev = bytes_event(bytes);
  std::lock_guard lk(mu_);
  route(host_, id, std::move(ev), true);
}

void EventRouter::emit_daemon_text(const SessionId& id, std::string_view text) {
  std::string bytes;
  if (core::read_daemon_pty_data(text, bytes)) {
    emit_pty_data(id, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return;
  }
  // A screen diff is large, and checking its text costs far less than parsing it: text in
  // the daemon's form stays text until a subscription asks for values. The exit, and
  // anything in another form, become values at once.
  const std::string_view type = daemon_event_type(text);
  if (type.empty() || type == kExited) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return;
    emit(id, std::move(value));
    return;
  }
  if (!core::is_json_text(text)) return;
  HeldEvent ev;
  ev.kind = HeldEvent::Kind::Text;
  ev.grid_diff = type == kGridDiff;
  ev.flush = type == kOutputFlushed;
  ev.data.assign(text);
  std::lock_guard lk(mu_);
  route(host_, id, std::move(ev), true);
}

void EventRouter::emit_event(const SessionId& id, const core::SessionEvent& event) {
  if (const auto* data = std::get_if<core::event::PtyData>(&event)) return emit_pty_data(id, data->bytes);
  // The exit is a value, as the daemon's is once it is read; every other event stays the
  // daemon's text until a subscription asks for values.
  if (std::holds_alternative<core::event::Exited>(event)) {
    auto value = core::event_to_json_value(event);
    if (value) emit(id, std::move(*value));
    return;
  }
  HeldEvent ev;
  ev.kind = HeldEvent::Kind::Text;
  if (!core::append_event_json(ev.data, event)) return;
  ev.grid_diff = std::holds_alternative<core::event::GridDiffEv>(event);
  ev.flush = std::holds_alternative<core::event::OutputFlushed>(event);
  std::lock_guard lk(mu_);
  route(host_, id, std::move(ev), true);
}

void EventRouter::route(shell::Host* host, const SessionId& id, HeldEvent ev, bool may_hold) {
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.live) {
    RouterEntry& entry = it->second;
    // The terminal threw away its output up to the flush, and the page lets go of what it
    // has not drawn when the flush reaches it: the output held here for a page behind goes
    // now, so that the flush (and the prompt after it) waits behind none of it. Held, it
    // cost the page a parse of all of it at its slowest, tens of seconds on a loaded machine.
    // The window bounds the output the page has to parse, and a flush is what lets the page
    // go of it: the flush (and the events held before it, none of them output now) passes a
    // closed window.
    if (ev.flush) {
      drop_held_output(entry);
      entry.interrupted_until = {};
    }
    const bool behind =
        may_hold && host && ((over_window(entry) && !ev.flush) || !entry.pending.events.empty() || !host->has_room());
    if (behind) {
      const bool flush = ev.flush;
      if (hold(id, entry, std::move(ev))) {
        if (flush) ++entry.flushes_held;
        return;
      }
    }
    // The emission never waits on the page; its failure only loses this event.
    if (host) {
      deliver(*host, id, ev);
      if (ev.kind == HeldEvent::Kind::Bytes) entry.unacked += ev.data.size();
    }
    if (ev.exit) erase(it);
    return;
  }
  buffer(id, std::move(ev));
}

void EventRouter::deliver(shell::Host& host, const SessionId& id, const HeldEvent& ev) {
  const std::string name = session_event_name(id);
  switch (ev.kind) {
    case HeldEvent::Kind::Value: {
      Json payload = Json::object();
      payload["session_id"] = id.to_string();
      std::optional<Json> lighter = ev.grid_diff ? diff_value_without_cells(ev.value) : std::nullopt;
      payload["event"] = lighter ? std::move(*lighter) : ev.value;
      (void)host.emit(name, std::move(payload));
      break;
    }
    case HeldEvent::Kind::Text: {
      std::optional<std::string> lighter = ev.grid_diff ? diff_text_without_cells(ev.data) : std::nullopt;
      const std::string& text = lighter ? *lighter : ev.data;
      std::string payload = "{\"event\":";
      payload.reserve(text.size() + 64);
      payload += text;
      payload += ",\"session_id\":\"";
      id.uuid.append_to(payload);
      payload += "\"}";
      // The page keeps only a session's latest diff: a newer one replaces one not yet delivered.
      (void)host.emit_json_text(name, std::move(payload), ev.grid_diff ? kGridDiff : "");
      break;
    }
    case HeldEvent::Kind::Bytes:
      (void)host.emit_bytes(name, kPtyHead,
                            std::span(reinterpret_cast<const std::uint8_t*>(ev.data.data()), ev.data.size()),
                            payload_tail(kPtyData, id), payload_tail(kOutputSkipped, id));
      break;
    case HeldEvent::Kind::Skipped:
      (void)host.emit_json_text(name,
                                std::string(kPtyHead) + std::to_string(ev.count) + payload_tail(kOutputSkipped, id));
      break;
  }
}

void EventRouter::buffer(const SessionId& id, HeldEvent ev) {
  RouterEntry& entry = entries_[id];
  auto& pending = entry.pending;
  auto drop = [&](std::deque<HeldEvent>::iterator at) {
    pending.bytes -= at->cost;
    sub_cost(entry, at->cost);
    pending.events.erase(at);
  };
  // The page draws a screen from its newest diff alone.
  if (ev.grid_diff) {
    for (auto at = pending.events.begin(); at != pending.events.end(); ++at)
      if (at->grid_diff) {
        drop(at);
        break;
      }
  }
  if (pending.events.size() >= kMaxPendingEvents) drop(pending.events.begin());
  ev.cost = cost_of(ev);
  ev.seq = next_seq_++;
  if (ev.exit) pending.exited = true;
  pending.bytes += ev.cost;
  add_cost(entry, ev.cost);
  pending.events.push_back(std::move(ev));
  if (!entry.announced) evict_unannounced();
}

void EventRouter::evict_unannounced() {
  while (unannounced_ > limits_.unannounced_total) {
    Entries::iterator oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const RouterEntry& e = it->second;
      if (e.live || e.announced || e.pending.events.empty()) continue;
      if (oldest == entries_.end() || e.pending.events.front().seq < oldest->second.pending.events.front().seq)
        oldest = it;
    }
    if (oldest == entries_.end()) return;
    auto& pending = oldest->second.pending;
    pending.bytes -= pending.events.front().cost;
    unannounced_ -= pending.events.front().cost;
    pending.events.pop_front();
    if (pending.events.empty()) erase(oldest);
  }
}

bool EventRouter::hold(const SessionId& id, RouterEntry& entry, HeldEvent ev) {
  if (!drain_.joinable()) {
    try {
      drain_ = std::thread([this] { drain_loop(); });
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "[corvel] ERROR cannot start the event drain: %s\n", e.what());
      return false;
    }
  }
  auto& pending = entry.pending;
  ev.cost = cost_of(ev);
  if (ev.kind == HeldEvent::Kind::Bytes && !pending.events.empty() &&
      pending.events.back().kind == HeldEvent::Kind::Bytes &&
      pending.events.back().data.size() + ev.data.size() <= kHeldPiece) {
    pending.events.back().data += ev.data;
    pending.events.back().cost += ev.data.size();
    pending.bytes += ev.data.size();
  } else {
    if (ev.grid_diff) {
      for (auto at = pending.events.rbegin(); at != pending.events.rend(); ++at)
        if (at->grid_diff) {
          pending.bytes -= at->cost;
          pending.events.erase(std::next(at).base());
          break;
        }
    }
    pending.bytes += ev.cost;
    pending.events.push_back(std::move(ev));
  }
  held_.insert(id);
  while (pending.bytes > limits_.held_per_session) {
    const std::size_t before = pending.bytes;
    skip_oldest_output(entry);
    if (pending.bytes == before) break;
  }
  drain_cv_.notify_one();
  return true;
}

void EventRouter::skip_oldest_output(RouterEntry& entry) {
  auto& q = entry.pending.events;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i].kind != HeldEvent::Kind::Bytes) continue;
    entry.pending.bytes -= q[i].cost;
    const std::uint64_t n = q[i].data.size();
    if (i > 0 && q[i - 1].kind == HeldEvent::Kind::Skipped) {
      q[i - 1].count += n;
      q.erase(q.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      HeldEvent skipped;
      skipped.kind = HeldEvent::Kind::Skipped;
      skipped.count = n;
      skipped.cost = cost_of(skipped);
      entry.pending.bytes += skipped.cost;
      q[i] = std::move(skipped);
    }
    return;
  }
  // No output left to skip: what is held is other events, which the page needs more.
}

void EventRouter::drop_held_output(RouterEntry& entry) {
  auto& q = entry.pending.events;
  for (auto at = q.begin(); at != q.end();) {
    if (at->kind == HeldEvent::Kind::Bytes || at->kind == HeldEvent::Kind::Skipped) {
      entry.pending.bytes -= at->cost;
      at = q.erase(at);
    } else {
      ++at;
    }
  }
}

void EventRouter::drain_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    drain_cv_.wait(lk, [&] { return stopping_ || (host_ && drainable()); });
    if (stopping_) return;
    shell::Host* host = host_;
    ++waiting_;
    lk.unlock();
    host->wait_for_room();
    lk.lock();
    if (--waiting_ == 0) idle_cv_.notify_all();
    if (stopping_) return;
    if (!host_) continue;
    const std::vector<SessionId> ids(held_.begin(), held_.end());
    for (const auto& id : ids) {
      auto it = entries_.find(id);
      if (it == entries_.end() || !it->second.live) {
        held_.erase(id);
        continue;
      }
      RouterEntry& entry = it->second;
      auto& pending = entry.pending;
      bool over = false;
      // A session over its window stays held until the page acknowledges.
      // (A held flush takes what is ahead of it along, none of it output.)
      for (std::size_t spent = 0;
           !pending.events.empty() && spent < kDrainStep && (!over_window(entry) || entry.flushes_held > 0);) {
        HeldEvent ev = std::move(pending.events.front());
        pending.events.pop_front();
        if (ev.flush) --entry.flushes_held;
        pending.bytes -= ev.cost;
        spent += ev.cost;
        deliver(*host_, id, ev);
        if (ev.kind == HeldEvent::Kind::Bytes) entry.unacked += ev.data.size();
        if (ev.exit) {
          over = true;
          break;
        }
      }
      if (over) {
        // After a live exit nothing more goes out under this id; what followed it waits
        // in a buffer of its own, as it would have without the wait.
        std::deque<HeldEvent> rest = std::move(pending.events);
        erase(it);
        for (auto& ev : rest) buffer(id, std::move(ev));
        continue;
      }
      if (pending.events.empty()) {
        held_.erase(id);
        if (pending.exited) erase(it);
      }
    }
  }
}

bool EventRouter::drainable() const {
  for (const auto& id : held_) {
    auto it = entries_.find(id);
    if (it == entries_.end() || !over_window(it->second) || it->second.flushes_held > 0) return true;
  }
  return false;
}

bool EventRouter::holds_back(const SessionId& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  const RouterEntry& e = it->second;
  if (!e.live || !over_window(e) || e.waited_out) return false;
  const bool interrupted = std::chrono::steady_clock::now() < e.interrupted_until;
  return e.pending.bytes > (interrupted ? limits_.interrupt_hold : limits_.paused_hold);
}

void EventRouter::interrupt_sent(const SessionId& id) {
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.live) return;
    it->second.interrupted_until = std::chrono::steady_clock::now() + limits_.interrupt_wait;
  }
  resume_cv_.notify_all();  // a producer held on this session reads on
}

void EventRouter::acknowledge(const SessionId& id, std::uint64_t bytes) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.live) return;
  RouterEntry& e = it->second;
  const bool was_over = over_window(e);
  e.acknowledging = true;
  e.unacked -= std::min(bytes, e.unacked);
  if (!was_over || over_window(e)) return;
  e.waited_out = false;
  resume_cv_.notify_all();
  if (held_.contains(id)) drain_cv_.notify_one();
}

bool EventRouter::is_paused(const SessionId& id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  return it != entries_.end() && over_window(it->second);
}

std::uint64_t EventRouter::unacknowledged(const SessionId& id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? 0 : it->second.unacked;
}

void EventRouter::wait_for_room(const SessionId& id) {
  wait_for_room();
  wait_while_paused(id);
}

void EventRouter::wait_while_paused(const SessionId& id) {
  std::unique_lock lk(mu_);
  if (stopping_ || !holds_back(id)) return;
  const bool resumed = resume_cv_.wait_for(lk, limits_.paused_wait, [&] { return stopping_ || !holds_back(id); });
  if (resumed) return;
  // The page has not answered for a long while: stop holding the producer (and with it every
  // session it carries) for this pause; the output waits here under the per-session bound.
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.waited_out = true;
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

std::size_t EventRouter::held_bytes(const SessionId& id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? 0 : it->second.pending.bytes;
}

std::size_t EventRouter::held_bytes() const {
  std::lock_guard lk(mu_);
  std::size_t total = 0;
  for (const auto& [id, e] : entries_) total += e.pending.bytes;
  return total;
}

}  // namespace corvel::plugin
