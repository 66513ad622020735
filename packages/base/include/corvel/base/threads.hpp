#pragma once

// Threads that are kept for a while after their job, so that the next job starts on one that
// is already there. A job never waits for a busy thread: when none is idle it gets a thread
// of its own, as with a plain std::thread. Starting a thread is what costs on a busy
// machine: the scheduler puts a new thread behind everything runnable, a few milliseconds
// under a full load, while a thread woken from its wait runs almost at once; on a road that
// starts threads for every keystroke those milliseconds add up.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace corvel::core {

class ThreadReuse {
 public:
  // An idle thread waits `keep` for another job, and at most `max_idle` wait at once.
  explicit ThreadReuse(std::chrono::milliseconds keep = std::chrono::seconds(10), std::size_t max_idle = 8);
  // Idle threads leave; running jobs finish on their own (their threads are detached).
  ~ThreadReuse();
  ThreadReuse(const ThreadReuse&) = delete;
  ThreadReuse& operator=(const ThreadReuse&) = delete;

  // Runs `job` on an idle thread or on a new one. False, with `job` not run, when no thread
  // could be started.
  bool run(std::move_only_function<void()> job);

  std::size_t idle() const;

  struct State;  // shared with the threads, so one outliving the reuse touches nothing freed

 private:
  std::shared_ptr<State> s_;
};

}  // namespace corvel::core
