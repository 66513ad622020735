#include <corvel/plugin/tasks.hpp>

#include <cstdio>
#include <system_error>
#include <thread>

namespace corvel::plugin {

bool TaskGroup::spawn(std::function<void()> fn) {
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return false;
    ++s_->running;
  }
  try {
    std::thread([s = s_, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // captures (replies, shared handles) go before the count drops
      std::lock_guard lk(s->mu);
      --s->running;
      s->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[corvel] ERROR cannot start a thread: %s\n", e.what());
    std::lock_guard lk(s_->mu);
    --s_->running;
    s_->cv.notify_all();
    return false;
  }
  return true;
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
