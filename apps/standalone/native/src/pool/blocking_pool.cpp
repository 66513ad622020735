/*
 * Runs blocking jobs on threads that are started on demand, up to a limit, and that retire after
 * sitting idle. spawn queues a job and worker_loop takes it, both under mu_, while jobs and cancel
 * callbacks run without the lock. A retiring worker cannot join itself, so it leaves its id in
 * finished_ for a later spawn or the destructor.
 */
#include <corvel/app/blocking_pool.hpp>

#include <system_error>
#include <utility>

namespace corvel::app {

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : options_(options) {
  // With a limit of 0 no thread would ever start and queued jobs would wait forever.
  if (options_.max_threads == 0) options_.max_threads = 1;
}

BlockingPool::~BlockingPool() {
  std::deque<Job> pending;
  std::map<std::uint64_t, std::thread> workers;
  {
    std::lock_guard lk(mu_);
    shutting_down_ = true;
    // Taking the queue under the lock settles each job's fate: a worker already has it, or it is
    // cancelled here. Running jobs are not interrupted; the joins below wait for them.
    pending.swap(queue_);
    workers.swap(workers_);
  }
  work_ready_.notify_all();
  for (auto& job : pending) {
    if (job.cancelled) job.cancelled(job.id);
  }
  for (auto& [id, t] : workers) {
    if (t.joinable()) t.join();
  }
}

void BlockingPool::reap_finished_locked(std::vector<std::thread>& out) {
  for (auto id : finished_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    out.push_back(std::move(it->second));
    workers_.erase(it);
  }
  finished_.clear();
}

// On an error neither callback is called, so the caller has to answer for the job itself.
std::expected<BlockingPool::TaskId, std::string> BlockingPool::spawn(Run run, Cancelled cancelled) {
  std::vector<std::thread> retired;
  TaskId id;
  {
    std::lock_guard lk(mu_);
    if (shutting_down_) return std::unexpected(std::string("the blocking pool is shutting down"));
    reap_finished_locked(retired);
    id = next_task_++;
    // Queued idle workers each take one job; start a thread only when none is free.
    std::size_t waiting_jobs = queue_.size() + 1;
    // Counting queued jobs matters because a notified worker stays in idle_ until it wakes. With
    // one idle worker and one job already queued, the new job makes two, 2 > 1, and a thread is
    // started.
    if (waiting_jobs > idle_ && workers_.size() < options_.max_threads) {
      std::uint64_t wid = next_worker_++;
      try {
        // The new worker blocks on mu_ until this call releases it, and by then the job is in the
        // queue.
        workers_.emplace(wid, std::thread([this, wid] { worker_loop(wid); }));
      } catch (const std::system_error& e) {
        // With other threads alive the job still runs once one of them is free.
        if (workers_.empty()) return std::unexpected(std::string("cannot start a pool thread: ") + e.what());
      }
    }
    queue_.push_back(Job{id, std::move(run), std::move(cancelled)});
  }
  work_ready_.notify_one();
  for (auto& t : retired) t.join();
  return id;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lk(mu_);
  // Retired workers stay in workers_ until they are reaped, so they are subtracted.
  return workers_.size() - finished_.size();
}

bool BlockingPool::shutting_down() const {
  std::lock_guard lk(mu_);
  return shutting_down_;
}

void BlockingPool::worker_loop(std::uint64_t worker_id) {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    bool got = work_ready_.wait_for(lk, options_.idle_timeout, [&] { return shutting_down_ || !queue_.empty(); });
    --idle_;
    if (shutting_down_) return;
    if (!got) {
      // Idle for the whole timeout: retire. The thread object is joined by a later spawn
      // or by the destructor.
      finished_.push_back(worker_id);
      return;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    job.run(job.id);
    // Destroys the job's captures before the lock is taken again and before this worker goes idle.
    job = Job{};
    lk.lock();
  }
}

}  // namespace corvel::app
