// The lanes the slow commands run in: call order within a lane, lanes side by side, identical
// waiting reads answered by one run, and every job answered once when the pool ends.

#include <corvel/app/command_lanes.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

using namespace corvel::app;
using namespace std::chrono_literals;

namespace {

// What the jobs did, in the order they did it, and their answers.
struct Log {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> runs;
  std::vector<std::string> replies;

  void ran(const std::string& what) {
    std::lock_guard lk(mu);
    runs.push_back(what);
    changed.notify_all();
  }
  void replied(const std::string& what) {
    std::lock_guard lk(mu);
    replies.push_back(what);
    changed.notify_all();
  }
  bool wait_replies(std::size_t n) {
    std::unique_lock lk(mu);
    return changed.wait_for(lk, 10s, [&] { return replies.size() >= n; });
  }
};

// A job that can be held at its start until the test lets it go.
struct Gate {
  std::promise<void> open_p;
  std::shared_future<void> open = open_p.get_future().share();
  std::promise<void> entered_p;
  std::future<void> entered = entered_p.get_future();
};

CommandLanes::Job job(Log& log, std::string lane, std::string name, std::string join = {}, Gate* gate = nullptr) {
  CommandLanes::Job j;
  j.lane = std::move(lane);
  j.join = std::move(join);
  j.work = [&log, name, gate](BlockingPool::TaskId) {
    if (gate) {
      gate->entered_p.set_value();
      gate->open.wait();
    }
    log.ran(name);
    return InvokeReply{true, name};
  };
  j.refused = [name](std::optional<BlockingPool::TaskId> task, const std::string& why) {
    return InvokeReply{false, name + (task ? " task" : "") + ": " + why};
  };
  j.reply = [&log](InvokeReply r) { log.replied((r.ok ? "ok " : "err ") + r.json); };
  return j;
}

// The lanes end after the pool, as in the application's state: what the pool cancels at its
// end is answered by the lanes.
struct Pooled {
  explicit Pooled(BlockingPool::Options options) : lanes(pool), pool(options) {}
  CommandLanes lanes;
  BlockingPool pool;
};

}  // namespace

TEST(CommandLanes, OneLaneRunsInCallOrderWhileOtherLanesGoOn) {
  Log log;
  Pooled pooled({8, 10s});
  auto& lanes = pooled.lanes;
  Gate gate;
  lanes.post(job(log, "repo\n/a", "a1", {}, &gate));
  gate.entered.wait();
  for (int i = 2; i <= 20; ++i) lanes.post(job(log, "repo\n/a", "a" + std::to_string(i)));
  // Held behind a1: nothing of /a runs, while another lane and a job without a lane do.
  lanes.post(job(log, "repo\n/b", "b1"));
  lanes.post(job(log, "", "free"));
  ASSERT_TRUE(log.wait_replies(2));
  {
    std::lock_guard lk(log.mu);
    EXPECT_EQ(log.runs.size(), 2u);
    for (const auto& r : log.runs) EXPECT_NE(r.front(), 'a') << r;
  }
  gate.open_p.set_value();
  ASSERT_TRUE(log.wait_replies(22));
  std::vector<std::string> a_runs;
  for (const auto& r : log.runs)
    if (r.front() == 'a') a_runs.push_back(r);
  std::vector<std::string> want;
  for (int i = 1; i <= 20; ++i) want.push_back("a" + std::to_string(i));
  EXPECT_EQ(a_runs, want);
  for (int i = 0; i < 200 && lanes.busy_lanes() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(lanes.busy_lanes(), 0u);
}

TEST(CommandLanes, IdenticalWaitingReadsShareOneRunMadeAfterTheNewest) {
  Log log;
  Pooled pooled({4, 10s});
  auto& lanes = pooled.lanes;
  Gate gate;
  lanes.post(job(log, "repo\n/a", "push", {}, &gate));
  gate.entered.wait();
  // Behind the push: three status requests share one run; a commit between them splits them
  // (the later ones must see the commit), and the running push is never joined.
  lanes.post(job(log, "repo\n/a", "status1", "status"));
  lanes.post(job(log, "repo\n/a", "status2", "status"));
  lanes.post(job(log, "repo\n/a", "commit", "commit"));
  lanes.post(job(log, "repo\n/a", "status3", "status"));
  lanes.post(job(log, "repo\n/a", "status4", "status"));
  lanes.post(job(log, "repo\n/a", "status5", "status"));
  lanes.post(job(log, "repo\n/a", "changes", "changes"));
  gate.open_p.set_value();
  ASSERT_TRUE(log.wait_replies(8));
  std::lock_guard lk(log.mu);
  EXPECT_EQ(log.runs, (std::vector<std::string>{"push", "status1", "commit", "status3", "changes"}));
  EXPECT_EQ(log.replies, (std::vector<std::string>{"ok push", "ok status1", "ok status1", "ok commit", "ok status3",
                                                   "ok status3", "ok status3", "ok changes"}));
}

TEST(CommandLanes, PoolEndAnswersEveryWaitingJobOnce) {
  Log log;
  Gate gate;
  {
    Pooled pooled({1, 10s});
    auto& lanes = pooled.lanes;
    lanes.post(job(log, "repo\n/a", "running", {}, &gate));
    gate.entered.wait();
    lanes.post(job(log, "repo\n/a", "queued-a", "s"));
    lanes.post(job(log, "repo\n/a", "joined-a", "s"));
    lanes.post(job(log, "repo\n/b", "queued-b"));
    auto free = job(log, "", "free");
    // Refused as the pool's end begins: only then does the running job go on, so what waits
    // behind it meets a pool that is ending.
    free.reply = [&](InvokeReply r) {
      log.replied((r.ok ? "ok " : "err ") + r.json);
      gate.open_p.set_value();
    };
    lanes.post(std::move(free));
  }
  ASSERT_TRUE(log.wait_replies(5));
  std::lock_guard lk(log.mu);
  EXPECT_EQ(log.runs, std::vector<std::string>{"running"});
  std::sort(log.replies.begin(), log.replies.end());
  const std::string end(CommandLanes::kShuttingDown);
  // The pool had taken the jobs at the front of their lanes (and the free one): those carry
  // its task number; the ones waiting behind never reached it.
  EXPECT_EQ(log.replies, (std::vector<std::string>{"err free task: " + end, "err queued-a: " + end,
                                                   "err queued-a: " + end, "err queued-b task: " + end, "ok running"}));
}
