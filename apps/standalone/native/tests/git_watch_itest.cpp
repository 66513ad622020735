// The status watcher on real repositories: events after commits, new folders, linked
// worktrees, idle quiet, shared watches and the release of every inotify descriptor.

#include <corvel/app/git_watch.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/git_fixture.hpp"

using namespace corvel::app;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The events one AppHandle received, in order.
class EventLog {
 public:
  // The sink parses each payload and stores it under mu_, then wakes cv_, so the two wait helpers
  // can sleep instead of polling. A payload that is not valid JSON makes parse throw inside the
  // sink.
  EventLog() {
    app.set_event_sink([this](std::string_view name, std::string payload) -> std::expected<void, std::string> {
      std::lock_guard lk(mu_);
      events_.push_back({std::string(name), nlohmann::json::parse(payload)});
      cv_.notify_all();
      return {};
    });
  }
  // The sink captures `this`. mu_, cv_ and events_ are declared after app and so are destroyed
  // before it; taking the sink off first keeps app from calling into members that are already
  // gone.
  ~EventLog() { app.set_event_sink(nullptr); }

  std::size_t size() {
    std::lock_guard lk(mu_);
    return events_.size();
  }
  // Gives JSON null while no event has arrived. A key looked up on that null yields null again, so
  // a check such as last()["dirty"] == true fails instead of crashing.
  nlohmann::json last() {
    std::lock_guard lk(mu_);
    return events_.empty() ? nlohmann::json() : events_.back().second;
  }
  // Returns a copy, so a test can loop over the events without holding the lock while more arrive.
  std::vector<std::pair<std::string, nlohmann::json>> all() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Waits until more than `n` events arrived.
  bool wait_beyond(std::size_t n, std::chrono::milliseconds limit = 15s) {
    // The predicate is tested before the first sleep, so an event that arrived between the
    // caller's size() and this call still counts. Callers therefore read `n` before the action
    // they wait for.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return events_.size() > n; });
  }
  // Waits until no event arrived for `gap` (at most `limit` in all).
  void wait_quiet(std::chrono::milliseconds gap = 700ms, std::chrono::milliseconds limit = 20s) {
    auto end = Clock::now() + limit;
    std::unique_lock lk(mu_);
    // Each round notes the count and sleeps up to `gap`: a timeout means nothing came and ends the
    // wait, a new event starts another full gap. `limit` is looked at only between rounds, so the
    // defaults can take about 20.7 s, and the caller is not told which of the two ended it.
    while (Clock::now() < end) {
      std::size_t n = events_.size();
      if (!cv_.wait_for(lk, gap, [&] { return events_.size() != n; })) return;
    }
  }

  AppHandle app;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Counts this process's inotify instances by the targets of its descriptor links. A link that
// cannot be read yields an empty path and is not counted.
std::size_t inotify_fds() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

}  // namespace

TEST(GitWatch, ACommitEndsWithACleanStatus) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  // The edit comes before the watch, so the very first event has to say dirty.
  env.sh(repo, "echo changed > README.md");
  EventLog log;
  ASSERT_TRUE(git_watch(log.app, repo.string()));
  // There is no wait here: the first status must have been delivered by the time git_watch
  // returns.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.all()[0].first, "git:status-changed");
  EXPECT_EQ(log.last()["dirty"], true);
  EXPECT_EQ(log.last()["repo_root"], repo.string());
  log.wait_quiet();
  // git writes the index, objects, refs and logs in a burst; the last word must be the
  // state after all of it.
  for (int i = 0; i < 3; ++i) {
    // Read before the command runs, because events can arrive while git is still working. An event
    // between the edit and the end of the commit may rightly say dirty, so only the last one after
    // the quiet is checked.
    std::size_t n = log.size();
    env.sh(repo, "echo " + std::to_string(i) + " > README.md && git commit -qam c" + std::to_string(i));
    ASSERT_TRUE(log.wait_beyond(n));
    log.wait_quiet();
    EXPECT_EQ(log.last()["dirty"], false) << log.last().dump();
  }
  ASSERT_TRUE(git_unwatch(repo.string()));
}

TEST(GitWatch, LinkedWorktreeCommitsAndNewFolders) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  // A linked worktree keeps its index and HEAD under the main repository's .git/worktrees, outside
  // its own folder, so watching the folder alone would miss a commit.
  env.sh(repo, "git worktree add -q -b side ../side");
  fs::path side = fs::canonical(env.root() / "side");
  EventLog log;
  // The trailing "/." makes this a different spelling from the one given to git_unwatch at the
  // end; both have to lead to the same watch.
  ASSERT_TRUE(git_watch(log.app, (side / ".").string()));
  EXPECT_EQ(log.last()["branch"], "side");
  log.wait_quiet();

  // Staged first, so the commit itself touches only the worktree's git folder outside it.
  for (int i = 0; i < 2; ++i) {
    env.sh(side, "echo " + std::to_string(i) + " > f && git add f");
    // Lets the events of the staging pass first; a late one would otherwise satisfy wait_beyond
    // without the commit being noticed.
    log.wait_quiet();
    std::size_t n = log.size();
    env.sh(side, "git commit -qm c" + std::to_string(i));
    EXPECT_TRUE(log.wait_beyond(n)) << "no event for commit " << i;
    log.wait_quiet(1000ms);
  }

  env.sh(side, "mkdir -p later/deeper");
  // Gives the watcher time to take in both new folders before the file is written, so the event
  // that follows has to come from a watch on the inner one.
  log.wait_quiet();
  std::size_t n = log.size();
  env.sh(side, "echo x > later/deeper/file");
  EXPECT_TRUE(log.wait_beyond(n)) << "a folder made after the watch is watched too";
  log.wait_quiet();
  EXPECT_EQ(log.last()["dirty"], true);
  ASSERT_TRUE(git_unwatch(side.string()));
}

TEST(GitWatch, AnIdleRepositoryStaysQuiet) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  env.sh(repo, "echo u > untracked");
  EventLog log;
  ASSERT_TRUE(git_watch(log.app, repo.string()));
  // Our own status queries must not rewrite the index and wake the watcher.
  std::this_thread::sleep_for(2s);
  // One event comes from the watch itself and one more is tolerated; a watcher that woke itself
  // would go past two within the sleep.
  EXPECT_LE(log.size(), 2u);
  ASSERT_TRUE(git_unwatch(repo.string()));
}

TEST(GitWatch, SharedWatchesAndTheirRelease) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  env.sh(repo, "mkdir -p a/b c");
  fs::path link = env.root() / "link";
  fs::create_directory_symlink(repo, link);
  // Taken before any watch, so later checks compare with this count and do not depend on
  // descriptors opened elsewhere in the process.
  std::size_t before = inotify_fds();
  EventLog log;

  // One watch goes through a symlink to subfolder a, the other straight to c. Both must resolve to
  // the same root, which gives two references but one watcher.
  ASSERT_TRUE(git_watch(log.app, (link / "a").string()));
  ASSERT_TRUE(git_watch(log.app, (repo / "c").string()));
  EXPECT_EQ(log.size(), 2u) << "each watch reports at once";
  for (const auto& [name, payload] : log.all()) EXPECT_EQ(payload["repo_root"], repo.string());
  EXPECT_EQ(git_watch_refs(repo.string()), 2u);
  EXPECT_EQ(git_watch_stats().watchers, 1u);
  // The root, a, a/b and c make four; folders inside .git come on top, hence a lower bound.
  EXPECT_GE(git_watch_stats().folder_watches, 4u);
  EXPECT_EQ(inotify_fds(), before + 1);

  // Neither watch was asked for with this path: a share is given up by repository, not by the
  // string it was taken with.
  ASSERT_TRUE(git_unwatch(repo.string()));
  EXPECT_EQ(git_watch_refs(repo.string()), 1u);
  log.wait_quiet();
  std::size_t n = log.size();
  env.sh(repo, "echo x > a/b/x");
  EXPECT_TRUE(log.wait_beyond(n)) << "one unwatch of two leaves the watcher running";

  // The last share is given up through the symlink, so this path must be resolved as well or the
  // watcher would stay.
  ASSERT_TRUE(git_unwatch(link.string()));
  EXPECT_EQ(git_watch_refs(repo.string()), 0u);
  EXPECT_EQ(git_watch_stats().watchers, 0u);
  // Checked without waiting, so the descriptor must be closed before git_unwatch returns.
  EXPECT_EQ(inotify_fds(), before);
  // Unwatching what nobody watches is no error.
  EXPECT_TRUE(git_unwatch(repo.string()));
}

TEST(GitWatch, OutsideAnyRepositoryOneEmptyStatus) {
  fixture::GitEnv env;
  EventLog log;
  std::string outside = (env.root() / "work").string();
  ASSERT_TRUE(git_watch(log.app, outside));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.last(),
            nlohmann::json::parse(R"({"repo_root":null,"branch":null,"dirty":false,"ahead":0,"behind":0})"));
  // With no repository there is nothing to follow: the call succeeds and reports once, but leaves
  // no watcher behind, and the unwatch below still succeeds.
  EXPECT_EQ(git_watch_stats().watchers, 0u);
  EXPECT_TRUE(git_unwatch(outside));
}

TEST(GitWatch, ConcurrentWatchesShareOneWatcherAndCountEveryShare) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  std::size_t before = inotify_fds();
  EventLog log;
  std::vector<std::thread> threads;
  // All four calls may find no watcher yet; they must still end up with one watcher and one
  // descriptor, and no share may be lost.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(git_watch(log.app, repo.string())); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(git_watch_refs(repo.string()), 4u);
  EXPECT_EQ(git_watch_stats().watchers, 1u);
  EXPECT_EQ(inotify_fds(), before + 1);
  // Three of the four shares go, which takes the count from 4 to 1, so the watcher has to survive
  // until the next unwatch.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(git_unwatch(repo.string()));
  EXPECT_EQ(git_watch_stats().watchers, 1u);
  ASSERT_TRUE(git_unwatch(repo.string()));
  EXPECT_EQ(git_watch_stats().watchers, 0u);
  EXPECT_EQ(inotify_fds(), before);
}

TEST(GitWatch, MovedFoldersAreFollowedAndLeaveWithTheirWatches) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  env.sh(repo, "mkdir -p a/b");
  EventLog log;
  ASSERT_TRUE(git_watch(log.app, repo.string()));
  std::size_t watches = git_watch_stats().folder_watches;
  // Folder watches change some time after the command, so this polls for up to 200 × 50 ms, or 10
  // s. It returns the count it really found, so a failed check shows that number.
  auto settled = [&](std::size_t want) {
    for (int i = 0; i < 200 && git_watch_stats().folder_watches != want; ++i) std::this_thread::sleep_for(50ms);
    return git_watch_stats().folder_watches;
  };

  env.sh(repo, "mv a z");
  log.wait_quiet();
  // a and a/b become z and z/b, so the total must not change: a larger number would mean watches
  // kept under the old names, a smaller one that b was lost.
  EXPECT_EQ(settled(watches), watches);
  std::size_t n = log.size();
  env.sh(repo, "echo x > z/b/x");
  EXPECT_TRUE(log.wait_beyond(n)) << "a renamed folder is watched under its new name";

  env.sh(repo, "mv z ../outside");
  log.wait_quiet();
  // z and z/b leave together, hence two fewer. An inotify watch follows the folder itself and not
  // its path, so it would go on reporting from outside unless removed.
  EXPECT_EQ(settled(watches - 2), watches - 2);
  n = log.size();
  env.sh(env.root(), "echo y > outside/b/y");
  log.wait_quiet();
  EXPECT_EQ(log.size(), n) << "a folder moved out of the repository no longer reports";
  ASSERT_TRUE(git_unwatch(repo.string()));
}

TEST(GitWatch, NoWatchIsSpentOnTheObjectStore) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  // Objects in many fan-out folders, as any repository with some history has.
  env.sh(repo,
         "mkdir -p src && for i in 1 2 3 4 5 6 7 8; do echo $i > src/f$i; done && git add -A && git commit -qm more");
  std::size_t folders = 0;
  // The iterator does not yield the root itself, which is why the check below adds one.
  // is_directory follows symlinks, so links to folders are left out explicitly.
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == repo / ".git" / "objects") {
      // Stops the walk from entering the object store, and the `continue` leaves the folder itself
      // uncounted too.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory() && !it->is_symlink()) ++folders;
  }
  EventLog log;
  ASSERT_TRUE(git_watch(log.app, repo.string()));
  EXPECT_EQ(git_watch_stats().folder_watches, folders + 1) << "the root and every folder but the object store";
  // A commit writes objects and then the ref and the index: still seen.
  log.wait_quiet();
  std::size_t n = log.size();
  env.sh(repo, "echo x > src/f1 && git commit -qam x");
  EXPECT_TRUE(log.wait_beyond(n));
  log.wait_quiet();
  EXPECT_EQ(log.last()["dirty"], false);
  EXPECT_EQ(log.last().contains("watch_partial"), false) << "a complete watch says nothing more";
  ASSERT_TRUE(git_unwatch(repo.string()));
}

// A filter from the user's own configuration that writes into the tree each time git reads
// a stale file through it: our own status run changes the tree, and that change must not
// start the next run, and so on for ever with nobody editing.
TEST(GitWatch, ChangesOfItsOwnStatusRunDoNotRefreshForEver) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  // The filter adds a line to stamps.log on each run, and .gitignore keeps that file out of the
  // status. The closing touch leaves a.txt with its old content but a new time, so git has to read
  // it through the filter again; removing the log starts the count at zero.
  env.sh(repo,
         "git config --global filter.stamp.clean 'sh -c \"echo run >> stamps.log; cat\"' && "
         "echo '*.txt filter=stamp' > .gitattributes && echo 'stamps.log' > .gitignore && echo a > a.txt && "
         "git add -A && git commit -qm stamped && rm -f stamps.log && touch a.txt");
  // One line per filter run; a missing log counts as zero runs.
  auto runs = [&] {
    std::string text = fs::exists(repo / "stamps.log") ? fixture::read_file(repo / "stamps.log") : "";
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  EventLog log;
  ASSERT_TRUE(git_watch(log.app, repo.string()));
  // If the refreshes never stopped, this would return at the 8 s limit, and the count below would
  // then fail the test instead of hanging it.
  log.wait_quiet(1000ms, 8s);
  std::size_t settled = log.size();
  EXPECT_LE(settled, 3u) << "the watch, and at most one look at what its own run changed";
  std::size_t stamped = runs();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(runs(), stamped) << "still refreshing with nobody editing";
  // A person's edit afterwards is seen as before.
  env.sh(repo, "echo b > b.md");
  EXPECT_TRUE(log.wait_beyond(log.size()));
  ASSERT_TRUE(git_unwatch(repo.string()));
}
