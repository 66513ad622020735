#pragma once

// A pool of a bounded number of threads for blocking work (database jobs). Threads start
// as jobs arrive, up to the limit, and retire after sitting idle; jobs beyond the limit
// wait in order. Each job gets a task number, unique for the pool's life, that failure
// texts name.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvel::app {

class BlockingPool {
 public:
  using TaskId = std::uint64_t;
  // Runs on a pool thread. Must not throw: a job owns its failures.
  using Run = std::move_only_function<void(TaskId)>;
  // Runs instead of `Run` when the pool shuts down before the job started, on the thread
  // that destroys the pool.
  using Cancelled = std::move_only_function<void(TaskId)>;

  struct Options {
    std::size_t max_threads = 16;
    std::chrono::milliseconds idle_timeout{10'000};
  };

  BlockingPool();
  explicit BlockingPool(Options options);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Cancels the jobs that have not started, waits for the running ones and joins every thread.
  ~BlockingPool();

  // Queues the job; the error is the reason no thread could take it.
  std::expected<TaskId, std::string> spawn(Run run, Cancelled cancelled);

  std::size_t thread_count() const;
  // True once the pool has begun to end: a job refused now is refused for good.
  bool shutting_down() const;

 private:
  struct Job {
    TaskId id;
    Run run;
    Cancelled cancelled;
  };

  void worker_loop(std::uint64_t worker_id);
  void reap_finished_locked(std::vector<std::thread>& out);

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable work_ready_;
  std::deque<Job> queue_;
  std::map<std::uint64_t, std::thread> workers_;
  std::vector<std::uint64_t> finished_;
  std::size_t idle_ = 0;
  std::uint64_t next_worker_ = 1;
  TaskId next_task_ = 1;
  bool shutting_down_ = false;
};

}  // namespace corvel::app
