#include <corvel/plugin/tasks.hpp>

#include <corvel/base/threads.hpp>

#include <cstdio>
#include <system_error>
#include <thread>

namespace corvel::plugin {

// Every call and every keystroke's write runs as a task; a thread kept from an earlier task
// starts at once where a new one would wait behind everything runnable on a busy machine.
core::ThreadReuse& task_threads() {
  static core::ThreadReuse threads;
  return threads;
}

bool TaskGroup::spawn(std::function<void()> fn) {
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return false;
    ++s_->running;
  }
  if (task_threads().run([s = s_, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // captures (replies, shared handles) go before the count drops
        std::lock_guard lk(s->mu);
        --s->running;
        s->cv.notify_all();
      }))
    return true;
  std::fprintf(stderr, "[corvel] ERROR cannot start a thread\n");
  std::lock_guard lk(s_->mu);
  --s_->running;
  s_->cv.notify_all();
  return false;
}

bool TaskGroup::close_and_wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(s_->mu);
  s_->closed = true;
  return s_->cv.wait_for(lk, limit, [&] { return s_->running == 0; });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lk(s_->mu);
  return s_->running;
}

}  // namespace corvel::plugin
