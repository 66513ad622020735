// Native-to-page events. Emitters on any thread append to a per-window queue; one idle
// source per window turns everything queued into a single script evaluation, and the next
// batch leaves only after the page has run the previous one. A page that falls behind thus
// sees ever larger batches instead of an ever longer line of evaluations. Byte streams (a
// terminal's output) join their newest undelivered event, producers that can wait are held
// while the queues are over a limit, and what still arrives past a hard byte limit is
// dropped (reported once per overflow) instead of growing the process without bound.

#include "impl.hpp"

#include <sodium.h>

#include <iostream>

namespace corvel::shell {
namespace {

constexpr std::size_t kMaxQueuedBytes = 64u << 20;  // per window: beyond it events are dropped
constexpr std::size_t kWaitAbove = 8u << 20;        // all windows: wait_for_room holds producers
constexpr std::size_t kMaxBatchBytes = 4u << 20;    // per evaluation
constexpr std::size_t kMaxJoinedBytes = 1u << 20;   // bytes of one stream event

struct FlushJob {
  App::Impl* impl;
  std::string label;
};

gboolean flush_idle(gpointer data) {
  auto* job = static_cast<FlushJob*>(data);
  if (Window* w = job->impl->find_window(job->label)) job->impl->flush(w);
  return G_SOURCE_REMOVE;
}

void schedule_flush(App::Impl* impl, Window* w) {
  // Caller holds events_mu.
  if (w->queue.flush_scheduled || w->queue.flush_in_flight || w->queue.items.empty()) return;
  w->queue.flush_scheduled = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, flush_idle, new FlushJob{impl, w->label},
                  [](gpointer p) { delete static_cast<FlushJob*>(p); });
}

void flushed(GObject* source, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<FlushJob*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);  // a page that is reloading drops its batch with it
  {
    std::lock_guard lock(job->impl->events_mu);
    if (Window* w = job->impl->find_window(job->label)) {
      w->queue.flush_in_flight = false;
      schedule_flush(job->impl, w);
    }
  }
  delete job;
}

// Caller holds events_mu. False (and a warning once per overflow) when `cost` more would
// pass the window's limit.
bool has_room(EventQueue& q, const std::string& label, std::size_t cost) {
  if (q.bytes + cost <= kMaxQueuedBytes) return true;
  if (q.dropped++ == 0)
    std::cerr << "[corvel-shell] WARN the page of window " << label
              << " is behind; dropping events until it catches up" << std::endl;
  return false;
}

// The script expression that gives the page `bytes` as the array of numbers a JSON array
// would: a number literal per byte costs the page several times more to parse than the
// bridge's decoder of a base64 text.
void append_bytes_expression(std::string& script, std::string_view bytes) {
  script += "window.__CORVEL__.__bytes(\"";
  const std::size_t at = script.size();
  const std::size_t room = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  script.resize(at + room);
  sodium_bin2base64(script.data() + at, room, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  script.resize(at + room - 1);  // the encoder's terminating NUL
  script += "\")";
}

}  // namespace

std::expected<void, std::string> App::Impl::enqueue(std::string_view target, std::string_view event,
                                                    std::string text, std::string_view replaces) {
  if (!is_valid_event_name(event)) return std::unexpected(std::string(kInvalidEventName));
  std::lock_guard lock(events_mu);
  const std::string name(event);
  for (auto& [label, w] : windows) {
    if (!target.empty() && label != target) continue;
    EventQueue& q = w->queue;
    if (!q.listened.contains(name)) continue;
    if (!replaces.empty()) {
      auto old = q.replaceable.find({name, std::string(replaces)});
      if (old != q.replaceable.end()) {
        PendingEvent& stale = *old->second;
        q.bytes -= stale.cost();
        stale.dead = true;
        std::string().swap(stale.text);
        q.replaceable.erase(old);
      }
    }
    PendingEvent e;
    e.name = name;
    e.text = text;
    e.replaces = std::string(replaces);
    if (!has_room(q, label, e.cost())) continue;
    q.bytes += e.cost();
    q.items.push_back(std::move(e));
    q.newest[name] = &q.items.back();
    if (!replaces.empty()) q.replaceable[{name, std::string(replaces)}] = &q.items.back();
    schedule_flush(this, w.get());
  }
  return {};
}

std::expected<void, std::string> App::Impl::enqueue_bytes(std::string_view event, std::string_view head,
                                                          std::span<const std::uint8_t> bytes, std::string_view tail) {
  if (!is_valid_event_name(event)) return std::unexpected(std::string(kInvalidEventName));
  std::lock_guard lock(events_mu);
  const std::string name(event);
  const std::string_view chars(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (auto& [label, w] : windows) {
    EventQueue& q = w->queue;
    if (!q.listened.contains(name)) continue;
    // Joining the newest event of this name keeps the order of everything the page gets.
    auto it = q.newest.find(name);
    if (it != q.newest.end() && it->second->stream && it->second->head == head && it->second->tail == tail &&
        it->second->bytes.size() + bytes.size() <= kMaxJoinedBytes) {
      PendingEvent& joined = *it->second;
      const std::size_t before = joined.cost();
      if (!has_room(q, label, bytes.size() * 4 / 3 + 4)) continue;
      joined.bytes += chars;
      q.bytes += joined.cost() - before;
      continue;
    }
    PendingEvent e;
    e.name = name;
    e.stream = true;
    e.head = head;
    e.tail = tail;
    e.bytes = chars;
    if (!has_room(q, label, e.cost())) continue;
    q.bytes += e.cost();
    q.items.push_back(std::move(e));
    q.newest[name] = &q.items.back();
    schedule_flush(this, w.get());
  }
  return {};
}

void App::Impl::wait_for_room() {
  if (std::this_thread::get_id() == main_thread) return;
  std::unique_lock lock(events_mu);
  room_cv.wait(lock, [&] {
    if (closing) return true;
    std::size_t total = 0;
    for (auto& [label, w] : windows) total += w->queue.bytes;
    return total <= kWaitAbove;
  });
}

void App::Impl::flush(Window* w) {
  std::string script = "window.__CORVEL__&&window.__CORVEL__.__dispatch([";
  {
    std::lock_guard lock(events_mu);
    EventQueue& q = w->queue;
    q.flush_scheduled = false;
    if (q.items.empty() || q.flush_in_flight) return;
    if (q.dropped) {
      std::cerr << "[corvel-shell] WARN dropped " << q.dropped << " events for window " << w->label << std::endl;
      q.dropped = 0;
    }
    bool first = true;
    while (!q.items.empty() && script.size() < kMaxBatchBytes) {
      PendingEvent& e = q.items.front();
      if (auto it = q.newest.find(e.name); it != q.newest.end() && it->second == &e) q.newest.erase(it);
      if (e.dead) {
        q.items.pop_front();
        continue;
      }
      if (!e.replaces.empty()) {
        auto it = q.replaceable.find({e.name, e.replaces});
        if (it != q.replaceable.end() && it->second == &e) q.replaceable.erase(it);
      }
      if (!first) script += ',';
      first = false;
      script += "[";
      script += json_quote(e.name);
      script += ',';
      if (e.stream) {
        script += e.head;
        append_bytes_expression(script, e.bytes);
        script += e.tail;
      } else {
        script += e.text;
      }
      script += ']';
      q.bytes -= e.cost();
      q.items.pop_front();
    }
    q.flush_in_flight = true;
  }
  room_cv.notify_all();
  script += "]);0";
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, flushed, new FlushJob{this, w->label});
}

void App::Impl::listener_added(Window* w, const std::string& event) {
  std::lock_guard lock(events_mu);
  ++w->queue.listened[event];
}

void App::Impl::listener_removed(Window* w, const std::string& event) {
  std::lock_guard lock(events_mu);
  auto it = w->queue.listened.find(event);
  if (it != w->queue.listened.end() && --it->second <= 0) w->queue.listened.erase(it);
}

}  // namespace corvel::shell
