#include <corvel/base/threads.hpp>
#include <corvel/testkit/wait.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using namespace corvel::core;
using corvel::testkit::kPatience;
using corvel::testkit::wait_until;
using namespace std::chrono_literals;

namespace {

// A job that records its thread and waits until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(ThreadReuse, TheNextJobRunsOnTheThreadThatWaitsAndBusyThreadsAreNotWaitedFor) {
  ThreadReuse reuse(30s);
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> done{0};
  auto note = [&] {
    std::lock_guard lk(mu);
    seen.insert(std::this_thread::get_id());
    ++done;
  };
  ASSERT_TRUE(reuse.run(note));
  ASSERT_TRUE(wait_until([&] { return reuse.idle() == 1; }, kPatience));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(reuse.run(note));
    ASSERT_TRUE(wait_until([&] { return done == i + 2 && reuse.idle() == 1; }, kPatience));
  }
  EXPECT_EQ(seen.size(), 1u);  // one after the other: always the same thread

  // Jobs that block each get a thread: the third would never start behind the first two.
  Gate gate;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(reuse.run([&] {
      ++started;
      gate.wait();
    }));
  EXPECT_TRUE(wait_until([&] { return started == 3; }, kPatience));
  gate.release();
  EXPECT_TRUE(wait_until([&] { return reuse.idle() == 3; }, kPatience));
}

TEST(ThreadReuse, IdleThreadsLeaveAfterTheirWaitAndNoMoreThanTheLimitWait) {
  ThreadReuse reuse(50ms, 2);
  Gate gate;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(reuse.run([&] { gate.wait(); }));
  gate.release();
  // Four end together; two stay to wait, then leave once their wait is over.
  EXPECT_TRUE(wait_until([&] { return reuse.idle() == 2; }, kPatience));
  EXPECT_TRUE(wait_until([&] { return reuse.idle() == 0; }, kPatience));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(reuse.run([&] { ran = true; }));
  EXPECT_TRUE(wait_until([&] { return ran.load(); }, kPatience));
}

TEST(ThreadReuse, JobsHandedOverBeforeTheEndStillRun) {
  std::atomic<int> ran{0};
  {
    ThreadReuse reuse(30s);
    ASSERT_TRUE(reuse.run([] {}));
    ASSERT_TRUE(wait_until([&] { return reuse.idle() == 1; }, kPatience));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(reuse.run([&] { ++ran; }));
  }
  EXPECT_TRUE(wait_until([&] { return ran == 50; }, kPatience));
}

}  // namespace
