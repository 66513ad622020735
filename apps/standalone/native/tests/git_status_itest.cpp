// The git runner, repository lookup and status on real repositories, and stub programs
// where real git cannot show the case.

#include <corvel/app/git.hpp>

#include <gtest/gtest.h>

#include "support/git_fixture.hpp"

using namespace corvel::app;
namespace fs = std::filesystem;

TEST(GitStatus, PlainRepositoryFromAnyPathInside) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  env.sh(repo, "mkdir -p deep/er && echo x > deep/er/f");
  for (std::string p : {repo.string(), (repo / "deep/er").string(), (repo / "deep/er/f").string(),
                        (repo / "deep/missing/file").string(), std::string("../app/deep")}) {
    auto root = find_repo_root(p);
    ASSERT_TRUE(root) << p;
    EXPECT_EQ(*root, repo) << p;
  }
  // Relative to the process's working folder, which is outside any repository.
  EXPECT_FALSE(find_repo_root(""));
  EXPECT_EQ(repo_status((env.root() / "work").string()), GitStatus{});

  GitStatus s = repo_status((repo / "deep").string());
  EXPECT_EQ(s.repo_root, repo.string());
  EXPECT_EQ(s.branch, "main");
  EXPECT_TRUE(s.dirty);  // the untracked deep/er/f
  EXPECT_EQ(s.ahead, 0u);
  EXPECT_EQ(s.behind, 0u);
  env.sh(repo, "rm -r deep");
  EXPECT_FALSE(repo_status(repo.string()).dirty);
}

TEST(GitStatus, LinkedWorktreeDetachedHeadAndEmptyRef) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  env.sh(repo, "git worktree add -q -b side ../side");
  fs::path side = fs::canonical(env.root() / "side");
  EXPECT_EQ(resolve_git_dir(side), repo / ".git/worktrees/side");
  GitStatus s = repo_status(side.string());
  EXPECT_EQ(s.repo_root, side.string());
  EXPECT_EQ(s.branch, "side");

  // A ".git" file written by another tool, with CRLF line ends and a relative folder.
  fs::path other = env.root() / "other";
  fs::create_directories(other);
  fixture::write_file(other / ".git", "junk\r\ngitdir: ../app/.git/worktrees/side\r\n");
  EXPECT_EQ(resolve_git_dir(other), other / "../app/.git/worktrees/side");
  fixture::write_file(other / ".git", "nothing here\n");
  EXPECT_FALSE(resolve_git_dir(other));

  std::string head = env.sh(repo, "git rev-parse HEAD");
  env.sh(repo, "git checkout -q --detach");
  EXPECT_EQ(repo_status(repo.string()).branch, "HEAD@" + head.substr(0, 7));
  fixture::write_file(repo / ".git/HEAD", "ref: \n");
  EXPECT_EQ(repo_status(repo.string()).branch, "");
}

TEST(GitStatus, AheadAndBehindALocalUpstream) {
  fixture::GitEnv env;
  fs::path up = env.repo("up");
  fs::path down = env.clone("up", "down");
  env.sh(up, "for i in 1 2 3; do git commit -q --allow-empty -m up$i; done");
  env.sh(down, "git fetch -q && git commit -q --allow-empty -m mine && git commit -q --allow-empty -m mine2");
  GitStatus s = repo_status(down.string());
  EXPECT_EQ(s.behind, 3u);
  EXPECT_EQ(s.ahead, 2u);
  EXPECT_FALSE(s.dirty);
}

TEST(GitRunner, ErrorsAndLargeOutputOnBothStreams) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  auto ok = run_git(repo, {"status", "--short"});
  ASSERT_TRUE(ok) << ok.error();
  auto bad = run_git(repo, {"checkout", "nope"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("nope"), std::string::npos) << bad.error();

  // 1 MiB on each stream, then failure: both pipes must be drained while git runs.
  env.stub_git(
      "head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048575 /dev/zero | tr '\\0' e >&2; echo E >&2; exit 1");
  auto big = run_git(repo, {"add", "-A"});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().size(), 1048576u);
  EXPECT_EQ(big.error().back(), 'E');

  env.stub_git("exit 3");
  EXPECT_EQ(run_git(repo, {"add", "-A"}).error(), "git add -A failed");
  // The stub prints nothing: clean, and the branch still comes from HEAD.
  GitStatus s = repo_status(repo.string());
  EXPECT_EQ(s.branch, "main");
  EXPECT_FALSE(s.dirty);

  env.hide_git();
  auto missing = run_git(repo, {"add", "-A"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to start git add -A: No such file or directory")) << missing.error();
  s = repo_status(repo.string());
  EXPECT_EQ(s.branch, "main");
  EXPECT_FALSE(s.dirty);
  EXPECT_EQ(s.ahead + s.behind, 0u);
}

TEST(GitRunner, ChildrenGetTheirEnvironmentAndNoTerminal) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  // The stub reports what git would see: the prompt and pathspec settings, its session and
  // standard input.
  env.stub_git(
      "echo \"$GIT_TERMINAL_PROMPT|$GIT_LITERAL_PATHSPECS|$GIT_OPTIONAL_LOCKS|$(cut -d\" \" -f6 "
      "/proc/$$/stat)|$$|$(readlink /proc/$$/fd/0)\"");
  auto r = run_git(repo, {"push"});
  ASSERT_TRUE(r) << r.error();
  auto f = r->stdout_text;
  EXPECT_TRUE(f.starts_with("0|1||")) << f;  // a write: optional locks stay on
  auto parts = std::vector<std::string>();
  for (std::size_t i = 0, j; i <= f.size(); i = j + 1) {
    j = f.find('|', i);
    if (j == std::string::npos) j = f.size();
    parts.push_back(f.substr(i, j - i));
  }
  ASSERT_EQ(parts.size(), 6u) << f;
  EXPECT_EQ(parts[3], parts[4]) << "git runs as the leader of a new session";
  EXPECT_EQ(parts[5], "/dev/null");

  // Reads run without optional locks, so a status never rewrites the index.
  env.stub_git("[ \"$GIT_OPTIONAL_LOCKS\" = 0 ] && echo ' M x'; exit 0");
  EXPECT_TRUE(repo_status(repo.string()).dirty);
}
