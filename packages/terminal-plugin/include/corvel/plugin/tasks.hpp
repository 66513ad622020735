#pragma once

// Threads for command calls and session relays. Every call blocks on a PTY, a socket or a
// lock, so each gets a thread of its own instead of a slot in a pool that a stuck session
// could fill (an idle thread kept from an earlier task, else a new one); the group only
// counts them so that a teardown can wait for the stragglers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace corvel::plugin {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a new thread. Returns false (and does not run it) once closed.
  bool spawn(std::function<void()> fn);

  // Refuses new work, then waits until every task has ended or `limit` has passed; true
  // when none is left.
  bool close_and_wait(std::chrono::milliseconds limit);

  std::size_t running() const;

 private:
  // Shared with the threads, so a straggler outliving the group touches nothing freed.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
    bool closed = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace corvel::plugin
