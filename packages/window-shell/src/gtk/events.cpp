// Native-to-page events, the GTK side: the rules of what is queued and what a batch holds are
// `PageEvents`' (corvel/shell/page_events.hpp); here a wake-up becomes an idle source on the
// main loop, which evaluates the page's next batch in its view and reports it run when
// WebKit says so.

#include "impl.hpp"

#include "../glib/handles.hpp"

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

void flushed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FlushJob> job(static_cast<FlushJob*>(data));
  GErrorHolder error;  // a page that is reloading drops its batch with it
  auto value = adopt_object(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  job->impl->events.batch_done(job->label);
}

}  // namespace

// Called under the hub's lock, from any thread: an idle source always runs on the loop.
void App::Impl::wake_page(const std::string& label) {
  g_idle_add_full(G_PRIORITY_DEFAULT, flush_idle, new FlushJob{this, label},
                  [](gpointer p) { delete static_cast<FlushJob*>(p); });
}

void App::Impl::flush(Window* w) {
  std::optional<std::string> script = events.next_batch(w->label);
  if (!script) return;
  webkit_web_view_evaluate_javascript(w->view, script->data(), static_cast<gssize>(script->size()), nullptr, nullptr,
                                      nullptr, flushed, new FlushJob{this, w->label});
}

}  // namespace corvel::shell
