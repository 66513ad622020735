// Calls issued without waiting for each other, as the page issues them: what one repository or
// one file is asked lands in call order, and the answers come back in that order too.

#include <corvel/app/dispatcher.hpp>
#include <corvel/app/git_watch.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "support/fs_fixture.hpp"
#include "support/git_fixture.hpp"

using namespace corvel::app;
using nlohmann::json;

namespace {

// Issues every call at once and collects the answers with the order they came in.
class Burst {
 public:
  explicit Burst(AppState& state) : state_(state) {}

  // The call's index among the burst's calls.
  std::size_t call(std::string_view name, const json& args) {
    std::size_t index = issued_++;
    bool handled =
        app_invoke_handler(name, InvokeArgs::from_json_text(args.dump()), state_, [this, index](InvokeReply r) {
          std::lock_guard lk(mu_);
          answers_.emplace_back(index, std::move(r));
          cv_.notify_all();
        });
    EXPECT_TRUE(handled) << name;
    return index;
  }

  // The answers in the order they arrived, once all have.
  std::vector<std::pair<std::size_t, InvokeReply>> wait() {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, std::chrono::seconds(60), [&] { return answers_.size() == issued_; }));
    return answers_;
  }

 private:
  AppState& state_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t issued_ = 0;
  std::vector<std::pair<std::size_t, InvokeReply>> answers_;
};

std::vector<std::size_t> order_of(const std::vector<std::pair<std::size_t, InvokeReply>>& answers) {
  std::vector<std::size_t> order;
  for (const auto& [i, r] : answers) order.push_back(i);
  return order;
}

}  // namespace

TEST(CommandOrder, StageCommitStatusOfOneRepositoryLandInCallOrder) {
  fixture::GitEnv env;
  auto repo = env.repo("app");
  const std::string p = repo.string();
  AppState state;
  for (int round = 0; round < 5; ++round) {
    const std::string file = "f" + std::to_string(round) + ".txt";
    env.sh(repo, "echo " + std::to_string(round) + " > " + file + " && echo more >> README.md");
    Burst burst(state);
    burst.call("git_stage", {{"path", p}, {"files", {file, "README.md"}}});
    burst.call("git_commit_staged", {{"path", p}, {"message", "round " + std::to_string(round)}});
    auto status = burst.call("git_status", {{"path", p}});
    auto changes = burst.call("git_changes", {{"path", p}});
    auto answers = burst.wait();
    ASSERT_EQ(order_of(answers), (std::vector<std::size_t>{0, 1, 2, 3})) << "round " << round;
    for (const auto& [i, r] : answers) ASSERT_TRUE(r.ok) << i << ": " << r.json;
    EXPECT_EQ(json::parse(answers[status].second.json)["dirty"], false) << "round " << round;
    EXPECT_EQ(answers[changes].second.json, "[]") << "round " << round;
  }
  EXPECT_EQ(env.sh(repo, "git log --format=%s | head -1"), "round 4\n");
}

TEST(CommandOrder, SavesOfOneFileLandInCallOrderAndAReadAfterThemSeesTheLast) {
  fixture::FsWorld w;
  std::string id = w.add(w.ws.string());
  fixture::write_file(w.ws / "notes.md", "first\n");
  Burst burst(w.state);
  constexpr int kSaves = 40;
  for (int i = 0; i < kSaves; ++i) {
    // Large enough that a save takes a while; each names its place in the call order.
    std::string content = "save " + std::to_string(i) + "\n" + std::string(256 * 1024, 'a' + i % 26);
    burst.call("fs_write_text_file", {{"workspaceId", id}, {"relativePath", "notes.md"}, {"content", content}});
  }
  auto read = burst.call("fs_read_text_file", {{"workspaceId", id}, {"relativePath", "./notes.md"}});
  auto answers = burst.wait();
  std::vector<std::size_t> want;
  for (std::size_t i = 0; i <= read; ++i) want.push_back(i);
  EXPECT_EQ(order_of(answers), want);
  for (const auto& [i, r] : answers) ASSERT_TRUE(r.ok) << i << ": " << r.json.substr(0, 200);
  const std::string last = "save " + std::to_string(kSaves - 1) + "\n";
  EXPECT_TRUE(fixture::read_file(w.ws / "notes.md").starts_with(last));
  EXPECT_EQ(json::parse(answers.back().second.json)["content"].get<std::string>().substr(0, last.size()), last);
}

TEST(CommandOrder, StatusRequestsOfOneRepositoryShareRunsAndEachSeesWhatCameBeforeIt) {
  fixture::GitEnv env;
  auto repo = env.repo("app");
  const auto log = env.root() / "status.log";
  const auto lock = env.root() / "status.lock";
  // The dirty check looks, then marks itself and takes a while before it answers; two at
  // once would find the mark taken.
  env.stub_git(
      "case \"$*\" in *'status --porcelain'*)\n"
      "  out=$(/usr/bin/git \"$@\"); s=$?\n"
      "  mkdir " +
      fixture::q(lock.string()) + " 2>/dev/null || echo overlap >> " + fixture::q(log.string()) +
      "\n"
      "  echo run >> " +
      fixture::q(log.string()) +
      "\n"
      "  sleep 0.3; rmdir " +
      fixture::q(lock.string()) +
      " 2>/dev/null\n"
      "  [ -z \"$out\" ] || printf '%s\\n' \"$out\"; exit $s;;\n"
      "esac\n"
      "exec /usr/bin/git \"$@\"");
  // The first request's run has looked when the file changes; what is asked after the change
  // must see it, however many ask.
  std::thread first([&] { EXPECT_FALSE(shared_repo_status(repo.string()).dirty); });
  for (int i = 0; i < 200 && !std::filesystem::exists(lock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fixture::write_file(repo / "new.txt", "x");
  constexpr int kCallers = 12;
  std::latch go(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      go.arrive_and_wait();
      EXPECT_TRUE(shared_repo_status(repo.string()).dirty);
    });
  }
  first.join();
  for (auto& t : callers) t.join();
  const std::string runs = fixture::read_file(log);
  EXPECT_EQ(runs.find("overlap"), std::string::npos) << runs;
  // The first run, and one more for everything that came while it ran (a late caller may
  // need a third).
  auto count = std::count(runs.begin(), runs.end(), '\n');
  EXPECT_GE(count, 2) << runs;
  EXPECT_LE(count, 3) << runs;
}
