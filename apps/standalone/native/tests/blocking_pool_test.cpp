// The bounded blocking pool: its thread limit, idle retirement and shutdown.

#include <corvel/app/blocking_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

using namespace corvel::app;
using namespace std::chrono_literals;

TEST(BlockingPool, NeverRunsMoreThreadsThanItsLimit) {
  std::atomic<int> running{0}, peak{0}, done{0};
  std::mutex mu;
  std::set<BlockingPool::TaskId> ids;
  std::promise<void> all_done;
  BlockingPool pool({3, 10s});  // last: joined before the state its jobs use goes away
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) {
    auto id = pool.spawn(
        [&](BlockingPool::TaskId) {
          int now = ++running;
          int p = peak.load();
          // A failed exchange reloads p, so the loop stops once the stored peak reaches now: with
          // now 2 and p 1, another thread storing 3 ends it.
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          // The pause makes jobs overlap; without it one thread might finish each before the next
          // starts.
          std::this_thread::sleep_for(1ms);
          --running;
          // Just one job sees the count reach 40, which matters because a promise can be set only
          // once.
          if (++done == kJobs) all_done.set_value();
        },
        [](BlockingPool::TaskId) {});
    ASSERT_TRUE(id.has_value());
    std::lock_guard lk(mu);
    EXPECT_TRUE(ids.insert(*id).second);
  }
  all_done.get_future().wait();
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2);  // jobs did run side by side
  EXPECT_LE(pool.thread_count(), 3u);
}

TEST(BlockingPool, IdleThreadsRetire) {
  std::promise<void> ran, again;
  BlockingPool pool({4, 20ms});
  ASSERT_TRUE(pool.spawn([&](auto) { ran.set_value(); }, [](auto) {}).has_value());
  ran.get_future().wait();
  // Polls for up to about a second (200 times 5 ms), far longer than the 20 ms idle time.
  for (int i = 0; i < 200 && pool.thread_count() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  // A retired pool starts again on the next job.
  ASSERT_TRUE(pool.spawn([&](auto) { again.set_value(); }, [](auto) {}).has_value());
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(BlockingPool, ShutdownCancelsQueuedJobsAndFinishesRunningOnes) {
  std::atomic<int> ran{0}, cancelled{0};
  std::promise<void> started;
  {
    // With a single thread, the five later jobs have to queue behind the sleeping one.
    BlockingPool pool({1, 10s});
    ASSERT_TRUE(pool.spawn(
                        [&](auto) {
                          started.set_value();
                          std::this_thread::sleep_for(20ms);
                          ++ran;
                        },
                        [&](auto) { ++cancelled; })
                    .has_value());
    // Without this wait the first job might still be queued at shutdown and be cancelled too.
    started.get_future().wait();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.spawn([&](auto) { ++ran; }, [&](auto) { ++cancelled; }).has_value());
  }
  // The counters are read after the block has destroyed the pool: one job ran and five were
  // cancelled, which accounts for all six.
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(cancelled.load(), 5);
}
