#include <corvel/base/threads.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvel::core {

struct ThreadReuse::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> jobs;  // handed to idle threads, not yet taken
  std::size_t idle = 0;
  bool stopping = false;
  std::chrono::milliseconds keep;
  std::size_t max_idle;
};

namespace {

// After its first job a thread takes the jobs handed to idle threads until it has waited
// `keep` for none, the reuse is ending, or enough others wait already.
void serve(const std::shared_ptr<ThreadReuse::State>& s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    if (s->jobs.empty()) {
      if (s->stopping || s->idle >= s->max_idle) return;
      ++s->idle;
      s->cv.wait_for(lk, s->keep, [&] { return s->stopping || !s->jobs.empty(); });
      --s->idle;
      if (s->jobs.empty()) return;
    }
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lk.unlock();
    job();
    job = nullptr;  // what the job holds goes before the thread waits again
    lk.lock();
  }
}

}  // namespace

ThreadReuse::ThreadReuse(std::chrono::milliseconds keep, std::size_t max_idle) : s_(std::make_shared<State>()) {
  s_->keep = keep;
  s_->max_idle = max_idle;
}

ThreadReuse::~ThreadReuse() {
  {
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
  }
  s_->cv.notify_all();
}

bool ThreadReuse::run(std::move_only_function<void()> job) {
  {
    std::unique_lock lk(s_->mu);
    // Every idle thread beyond the jobs already handed over takes one: this one is safe
    // with them (the count changes only under this lock).
    if (s_->idle > s_->jobs.size()) {
      s_->jobs.push_back(std::move(job));
      lk.unlock();
      s_->cv.notify_one();
      return true;
    }
  }
  try {
    std::thread([s = s_, job = std::move(job)]() mutable {
      job();
      job = nullptr;
      serve(s);
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::size_t ThreadReuse::idle() const {
  std::lock_guard lk(s_->mu);
  return s_->idle;
}

}  // namespace corvel::core
