// A process killed with SIGKILL in the middle of acknowledged application-state writes loses
// none of them and leaves a sound database.

#include <corvel/app/db_init.hpp>
#include <corvel/app/dispatcher.hpp>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "support/test_env.hpp"

using namespace corvel::app;

namespace {

constexpr int kWrites = 1000;
constexpr int kInFlight = 16;
constexpr int kKillAfterAcks = 300;

// Runs in the forked child: writes through the dispatcher and reports each acknowledged
// write's index on `ack_fd` once its reply has arrived.
[[noreturn]] void writer_child(int ack_fd) {
  AppState state;
  if (!db::init(state)) ::_exit(2);
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  for (int i = 0; i < kWrites; ++i) {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return in_flight < kInFlight; });
      ++in_flight;
    }
    std::string args = R"({"key":"k)" + std::to_string(i) + R"(","value":"v)" + std::to_string(i) +
                       R"(","updatedAt":)" + std::to_string(i) + "}";
    app_invoke_handler("db_app_state_set", InvokeArgs::from_json_text(args), state, [&, i](InvokeReply r) {
      if (r.ok) {
        std::int32_t idx = i;
        (void)!::write(ack_fd, &idx, sizeof idx);  // 4 bytes: atomic on a pipe
      }
      std::lock_guard lk(mu);
      --in_flight;
      cv.notify_all();
    });
  }
  for (;;) ::pause();
}

}  // namespace

TEST(Durability, SigkillMidWritesKeepsEveryAcknowledgedWrite) {
  fixture::TempEnv env;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    writer_child(fds[1]);
  }
  ::close(fds[1]);

  std::vector<std::int32_t> acked;
  bool killed = false;
  std::int32_t idx;
  for (;;) {
    ssize_t n = ::read(fds[0], &idx, sizeof idx);
    if (n != sizeof idx) break;  // EOF once the child is gone
    acked.push_back(idx);
    if (!killed && acked.size() == kKillAfterAcks) {
      ::kill(child, SIGKILL);
      killed = true;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;
  ASSERT_GE(acked.size(), static_cast<std::size_t>(kKillAfterAcks));

  // The database reopens, passes the integrity check and holds every acknowledged write.
  AppState state;
  ASSERT_TRUE(db::init(state).has_value());
  fixture::RawDb raw(env.db_file());
  EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
  for (auto i : acked) {
    EXPECT_EQ(raw.scalar("SELECT value FROM app_state WHERE key = 'k" + std::to_string(i) + "'"),
              "v" + std::to_string(i));
  }
  RecordProperty("acknowledged", static_cast<int>(acked.size()));
  RecordProperty("stored", std::stoi(raw.scalar("SELECT count(*) FROM app_state")));
}
