#include "impl.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace corvel::shell {

namespace {
// Work handed to the main loop, in order. One source drains everything posted before it
// runs, so a burst of replies from worker threads costs one wake-up of the loop, not one
// source each.
std::mutex g_posted_mu;
std::vector<std::function<void()>> g_posted;
bool g_drain_pending = false;

gboolean drain_posted(gpointer) {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lk(g_posted_mu);
    batch.swap(g_posted);
    g_drain_pending = false;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}
}  // namespace

void post_to_main(std::function<void()> fn) {
  bool schedule;
  {
    std::lock_guard lk(g_posted_mu);
    g_posted.push_back(std::move(fn));
    schedule = !std::exchange(g_drain_pending, true);
  }
  // An idle source always runs in the thread that runs the loop. (g_main_context_invoke
  // would run the work right here when this thread happens to acquire the context between
  // two turns of the loop: GTK and WebKit calls on a worker thread.)
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain_posted, nullptr, nullptr);
}

}  // namespace corvel::shell
