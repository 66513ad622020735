#pragma once

// Where the dispatcher's slow commands run: on the blocking pool, each in a lane named by
// what it works on (a repository, a file, the database). Jobs of one lane run one at a time
// in the order they were posted, so a save then a read of one file, or a stage then a commit
// of one repository, land as they were called; jobs of different lanes, and jobs posted
// without a lane, run side by side. A job that repeats the lane's last waiting job exactly
// (same join text) waits for that job's answer instead of queueing another run: a burst of
// status refreshes behind a slow push costs one run, made after the newest request.

#include <corvel/app/blocking_pool.hpp>
#include <corvel/app/invoke_reply.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvel::app {

class CommandLanes {
 public:
  // Runs on a pool thread; must not throw.
  using Work = std::move_only_function<InvokeReply(BlockingPool::TaskId)>;
  // The answer of a job that never runs: its task number when the pool had taken it, and
  // why (kShuttingDown, or the reason no thread could be started for it).
  using Refusal = std::function<InvokeReply(std::optional<BlockingPool::TaskId> task, const std::string& why)>;
  static constexpr std::string_view kShuttingDown = "the application is shutting down";

  struct Job {
    std::string lane;  // empty: no lane, runs beside everything
    std::string join;  // empty: never joins another job
    Work work;
    Refusal refused;
    ReplyFn reply;
  };

  // `pool` may be constructed after the lanes, and must be destroyed before them: the jobs it
  // cancels at its end are answered here.
  explicit CommandLanes(BlockingPool& pool) : pool_(pool) {}
  CommandLanes(const CommandLanes&) = delete;
  CommandLanes& operator=(const CommandLanes&) = delete;
  // Refuses what is still waiting; the pool (destroyed first) has finished every run.
  ~CommandLanes();

  // Every posted job answers through its `reply` exactly once.
  void post(Job job);

  // Lanes with work running or waiting, for tests.
  std::size_t busy_lanes() const;

 private:
  struct Waiting {
    std::string join;
    Work work;
    Refusal refused;
    std::vector<ReplyFn> replies;
  };
  // The front job is the one handed to the pool; the rest wait behind it.
  using Lane = std::deque<Waiting>;

  // Hands the lane's front job to the pool; a job no thread takes is refused and the next
  // one tried.
  void start_front(const std::string& lane);
  void run_front(const std::string& lane, BlockingPool::TaskId id);
  void refuse_lane(const std::string& lane, BlockingPool::TaskId front);
  void run_alone(Job job);

  BlockingPool& pool_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Lane> lanes_;
};

}  // namespace corvel::app
