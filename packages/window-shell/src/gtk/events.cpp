// Native-to-page events. Emitters on any thread append to a per-window queue; one idle
// source per window turns everything queued into a single script evaluation, and the next
// batch leaves only after the page has run the previous one. A page that falls behind thus
// sees ever larger batches instead of an ever longer line of evaluations, coalescing
// emissions fold into their newest undelivered payload, and plain emissions stop at a byte
// limit (reported once per overflow) instead of growing the process without bound.

#include "impl.hpp"

#include <iostream>

namespace corvel::shell {
namespace {

constexpr std::size_t kMaxQueuedBytes = 64u << 20;  // per window
constexpr std::size_t kMaxBatchBytes = 4u << 20;    // per evaluation
constexpr std::size_t kCoalesceAbove = 256u << 10;  // merge once this much waits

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

}  // namespace

std::expected<void, std::string> App::Impl::enqueue(std::string_view target, std::string_view event,
                                                    std::string text, std::optional<Json> value, MergeFn merge) {
  if (!is_valid_event_name(event))
    return std::unexpected(std::string(
        "invalid event name: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed"));
  std::lock_guard lock(events_mu);
  bool warned = false;
  for (auto& [label, w] : windows) {
    if (!target.empty() && label != target) continue;
    EventQueue& q = w->queue;
    std::string name(event);
    if (!q.listened.contains(name)) continue;
    if (value) {
      if (q.flush_in_flight || q.bytes > kCoalesceAbove) {
        auto it = q.newest_coalescing.find(name);
        if (it != q.newest_coalescing.end() && it->second->merge && it->second->merge(*it->second->value, *value))
          continue;
      }
      q.items.push_back(PendingEvent{name, {}, *value, merge});
      q.newest_coalescing[name] = &q.items.back();
    } else {
      if (q.bytes + text.size() > kMaxQueuedBytes) {
        if (q.dropped++ == 0 && !warned) {
          std::cerr << "[corvel-shell] WARN the page of window " << label
                    << " is behind; dropping events until it catches up" << std::endl;
          warned = true;
        }
        continue;
      }
      q.bytes += text.size() + name.size();
      q.items.push_back(PendingEvent{name, text, std::nullopt, nullptr});
    }
    schedule_flush(this, w.get());
  }
  return {};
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
      if (!first) script += ',';
      first = false;
      script += "[";
      script += json_quote(e.name);
      script += ',';
      if (e.value) {
        if (auto it = q.newest_coalescing.find(e.name); it != q.newest_coalescing.end() && it->second == &e)
          q.newest_coalescing.erase(it);
        script += json_text(*e.value);
      } else {
        q.bytes -= e.text.size() + e.name.size();
        script += e.text;
      }
      script += ']';
      q.items.pop_front();
    }
    q.flush_in_flight = true;
  }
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
