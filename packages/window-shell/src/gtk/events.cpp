// Native-to-page events. Emitters on any thread append to a per-window queue; one idle
// source per window turns everything queued into a single script evaluation, and the next
// batch leaves only after the page has run the previous one. A page that falls behind thus
// sees ever larger batches instead of an ever longer line of evaluations. The queue's own
// rules (corvel/shell/event_queue.hpp): byte streams join their newest undelivered event, and
// what arrives past a hard byte limit is dropped instead of growing the process without
// bound, a dropped stream's bytes reported to the page in their place. Producers that can
// wait are held here while the queues are over a limit.

#include "impl.hpp"

#include <sodium.h>

#include <iostream>

namespace corvel::shell {
namespace {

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
  if (w->flush_scheduled || w->flush_in_flight || w->queue.empty()) return;
  w->flush_scheduled = true;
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
      w->flush_in_flight = false;
      schedule_flush(job->impl, w);
    }
  }
  delete job;
}

// Caller holds events_mu. A warning once per overflow.
void note_pushed(const EventQueue& q, bool pushed, const std::string& label) {
  if (!pushed && q.dropped() == 1)
    std::cerr << "[corvel-shell] WARN the page of window " << label
              << " is behind; dropping events until it catches up" << std::endl;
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
    if (!w->listened.contains(name)) continue;
    note_pushed(w->queue, w->queue.push_text(name, text, replaces), label);
    schedule_flush(this, w.get());
  }
  return {};
}

std::expected<void, std::string> App::Impl::enqueue_bytes(std::string_view event, std::string_view head,
                                                          std::span<const std::uint8_t> bytes, std::string_view tail,
                                                          std::string_view skip_tail) {
  if (!is_valid_event_name(event)) return std::unexpected(std::string(kInvalidEventName));
  std::lock_guard lock(events_mu);
  const std::string name(event);
  for (auto& [label, w] : windows) {
    if (!w->listened.contains(name)) continue;
    note_pushed(w->queue, w->queue.push_bytes(name, head, bytes, tail, skip_tail), label);
    schedule_flush(this, w.get());
  }
  return {};
}

bool App::Impl::has_room() const {
  std::lock_guard lock(events_mu);
  std::size_t total = 0;
  for (auto& [label, w] : windows) total += w->queue.bytes();
  return closing || total <= kWaitAbove;
}

void App::Impl::wait_for_room() {
  if (std::this_thread::get_id() == main_thread) return;
  std::unique_lock lock(events_mu);
  room_cv.wait(lock, [&] {
    if (closing) return true;
    std::size_t total = 0;
    for (auto& [label, w] : windows) total += w->queue.bytes();
    return total <= kWaitAbove;
  });
}

void App::Impl::flush(Window* w) {
  std::string script = "window.__CORVEL__&&window.__CORVEL__.__dispatch([";
  {
    std::lock_guard lock(events_mu);
    EventQueue& q = w->queue;
    w->flush_scheduled = false;
    if (q.empty() || w->flush_in_flight) return;
    if (std::size_t dropped = q.take_dropped())
      std::cerr << "[corvel-shell] WARN dropped " << dropped << " events for window " << w->label << std::endl;
    bool first = true;
    q.take(kMaxBatchBytes, [&](PendingEvent& e) {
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
    });
    w->flush_in_flight = true;
  }
  room_cv.notify_all();
  script += "]);0";
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, flushed, new FlushJob{this, w->label});
}

void App::Impl::listener_added(Window* w, const std::string& event) {
  std::lock_guard lock(events_mu);
  ++w->listened[event];
}

void App::Impl::listener_removed(Window* w, const std::string& event) {
  std::lock_guard lock(events_mu);
  auto it = w->listened.find(event);
  if (it != w->listened.end() && --it->second <= 0) w->listened.erase(it);
}

}  // namespace corvel::shell
