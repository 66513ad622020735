/*
 * Runs jobs that name the same lane one at a time and in posting order on the blocking pool, while
 * jobs without a lane run independently. lanes_, guarded by mu_, holds a queue for each busy lane,
 * and the pool is given only the front job of each. That entry stays in its queue while its work
 * runs, which is how post knows the lane is busy; run_front then removes it and submits the next.
 */
#include <corvel/app/command_lanes.hpp>

#include <memory>
#include <utility>

namespace corvel::app {
namespace {

void answer_all(std::vector<ReplyFn>& replies, const InvokeReply& r) {
  for (auto& reply : replies) {
    if (reply) reply(r);
  }
}

}  // namespace

CommandLanes::~CommandLanes() {
  std::unordered_map<std::string, Lane> left;
  {
    std::lock_guard lk(mu_);
    left.swap(lanes_);
  }
  // The map was emptied under the lock, so the refusals are delivered without holding it.
  for (auto& [name, lane] : left) {
    for (auto& job : lane) answer_all(job.replies, job.refused(std::nullopt, std::string(kShuttingDown)));
  }
}

std::size_t CommandLanes::busy_lanes() const {
  std::lock_guard lk(mu_);
  return lanes_.size();
}

void CommandLanes::post(Job job) {
  if (job.lane.empty()) return run_alone(std::move(job));
  {
    std::lock_guard lk(mu_);
    Lane& lane = lanes_[job.lane];
    // Only a job that has not been handed to the pool can be joined: the front one may
    // already be running on what the repository looked like before this call.
    if (lane.size() >= 2 && !job.join.empty() && lane.back().join == job.join) {
      lane.back().replies.push_back(std::move(job.reply));
      return;
    }
    std::vector<ReplyFn> replies;
    replies.push_back(std::move(job.reply));
    lane.push_back(Waiting{std::move(job.join), std::move(job.work), std::move(job.refused), std::move(replies)});
    // Only the post that finds the lane empty starts it; later jobs are started by run_front when
    // their turn comes.
    if (lane.size() > 1) return;
  }
  start_front(job.lane);
}

// Loops because a failed spawn calls neither callback: the front job is refused here and the next
// one is tried, until a spawn succeeds or the lane is empty.
void CommandLanes::start_front(const std::string& name) {
  for (;;) {
    auto spawned = pool_.spawn([this, name](BlockingPool::TaskId id) { run_front(name, id); },
                               [this, name](BlockingPool::TaskId id) { refuse_lane(name, id); });
    if (spawned) return;
    const std::string why = pool_.shutting_down() ? std::string(kShuttingDown) : spawned.error();
    Waiting refused;
    {
      std::lock_guard lk(mu_);
      auto it = lanes_.find(name);
      if (it == lanes_.end() || it->second.empty()) return;
      refused = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) {
        lanes_.erase(it);
        answer_all(refused.replies, refused.refused(std::nullopt, why));
        return;
      }
    }
    // Only this job is lost; the ones behind it get their own try.
    answer_all(refused.replies, refused.refused(std::nullopt, why));
  }
}

void CommandLanes::run_front(const std::string& name, BlockingPool::TaskId id) {
  Work work;
  std::vector<ReplyFn> replies;
  {
    std::lock_guard lk(mu_);
    auto it = lanes_.find(name);
    if (it == lanes_.end() || it->second.empty()) return;
    // Only the work and the replies are moved out. The entry itself must stay at the front, or a
    // post during the run would see an idle lane and start a second job beside this one.
    work = std::move(it->second.front().work);
    replies = std::move(it->second.front().replies);
  }
  // Runs without mu_, so other commands can be posted meanwhile. The replies go out before the
  // next job of the lane starts.
  answer_all(replies, work(id));
  bool more = false;
  {
    std::lock_guard lk(mu_);
    auto it = lanes_.find(name);
    if (it == lanes_.end()) return;
    it->second.pop_front();
    if (it->second.empty()) {
      lanes_.erase(it);
    } else {
      more = true;
    }
  }
  if (more) start_front(name);
}

// Called when the pool cancels the queued front job. The jobs behind it were never given to the
// pool, so the whole lane is refused here, and only the front one has a task id to report.
void CommandLanes::refuse_lane(const std::string& name, BlockingPool::TaskId front) {
  Lane lane;
  {
    std::lock_guard lk(mu_);
    auto it = lanes_.find(name);
    if (it == lanes_.end()) return;
    lane = std::move(it->second);
    lanes_.erase(it);
  }
  bool first = true;
  for (auto& job : lane) {
    answer_all(job.replies, job.refused(first ? std::optional(front) : std::nullopt, std::string(kShuttingDown)));
    first = false;
  }
}

void CommandLanes::run_alone(Job job) {
  // One slot shared by the run and the refusal, so exactly one of them answers.
  struct Slot {
    Work work;
    Refusal refused;
    ReplyFn reply;
  };
  auto slot = std::make_shared<Slot>(Slot{std::move(job.work), std::move(job.refused), std::move(job.reply)});
  auto take = [](Slot& s) {
    ReplyFn reply = std::move(s.reply);
    // A moved-from function object need not be empty, so it is cleared explicitly; a second take
    // then gets nothing.
    s.reply = nullptr;
    return reply;
  };
  auto spawned = pool_.spawn(
      [slot, take](BlockingPool::TaskId id) {
        if (auto reply = take(*slot)) reply(slot->work(id));
      },
      [slot, take](BlockingPool::TaskId id) {
        if (auto reply = take(*slot)) reply(slot->refused(id, std::string(kShuttingDown)));
      });
  if (!spawned) {
    const std::string why = pool_.shutting_down() ? std::string(kShuttingDown) : spawned.error();
    if (auto reply = take(*slot)) reply(slot->refused(std::nullopt, why));
  }
}

}  // namespace corvel::app
