// Listing, preparing and removing worktrees on real repositories.

#include <corvel/app/git.hpp>

#include <gtest/gtest.h>

#include "support/git_fixture.hpp"

using namespace corvel::app;
namespace fs = std::filesystem;

// The arguments after the path are the workspace, an existing branch and a new branch. Which of
// the two branches is given selects the mode; with neither, the folder is used as it stands.
TEST(GitWorktrees, PrepareInItsThreeModes) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  std::string p = repo.string();

  // Same folder: nothing is made, and no repository is needed.
  auto same = git_worktree_prepare(p + "/", {}, {}, std::string("  "));
  // A new branch of only blanks counts as none, so this is still the same-folder mode, and the
  // trailing slash must be gone from cwd.
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->cwd, p);
  EXPECT_EQ(same->branch, "main");
  EXPECT_TRUE(same->reused);
  EXPECT_FALSE(same->created);
  EXPECT_EQ(same->repo_root, p);
  auto plain = git_worktree_prepare((env.root() / "work").string(), {}, {}, {});
  ASSERT_TRUE(plain);
  // A plain folder succeeds with an empty root and no branch. The same folder is refused further
  // down once a new branch is asked for.
  EXPECT_EQ(plain->repo_root, "");
  EXPECT_EQ(plain->branch, std::nullopt);

  // New branch: a folder beside the repository.
  auto made = git_worktree_prepare(p, {}, {}, std::string("feature/login"));
  ASSERT_TRUE(made) << made.error();
  // The name is the repository folder, two hyphens and the branch with its slash turned into a
  // hyphen: app and feature/login give app--feature-login.
  fs::path folder = env.root() / "app--feature-login";
  EXPECT_EQ(made->cwd, fs::canonical(folder).string());
  EXPECT_EQ(made->worktree_path, made->cwd);
  EXPECT_TRUE(made->created);
  EXPECT_FALSE(made->reused);
  EXPECT_EQ(made->branch, "feature/login");
  // Asks the new folder itself, so the result is not merely echoing the requested name.
  EXPECT_EQ(repo_status(made->cwd).branch, "feature/login");
  EXPECT_EQ(git_worktree_prepare(p, {}, {}, std::string("feature/login")).error(),
            "Branch already exists: feature/login");

  // Existing branch: the worktree that has it is reused, the main folder included.
  auto reused = git_worktree_prepare(p, {}, std::string("feature/login"), {});
  ASSERT_TRUE(reused);
  EXPECT_TRUE(reused->reused);
  EXPECT_EQ(reused->cwd, made->cwd);
  // main is checked out in the repository's own folder, so that path comes back and no app--main
  // is made.
  EXPECT_EQ(git_worktree_prepare(p, {}, std::string("main"), {})->cwd, p);
  // An existing branch without a worktree gets one.
  env.sh(repo, "git branch x");
  auto x = git_worktree_prepare(p, {}, std::string("x"), {});
  ASSERT_TRUE(x) << x.error();
  EXPECT_TRUE(x->created);
  EXPECT_EQ(x->cwd, fs::canonical(env.root() / "app--x").string());
  EXPECT_EQ(git_worktree_prepare(p, {}, {}, std::string("x")).error(), "Branch already exists: x");

  // The workspace's repository wins over the path's.
  fs::path other = env.repo("other");
  auto ws = git_worktree_prepare(other.string(), p, {}, std::string("y"));
  ASSERT_TRUE(ws) << ws.error();
  // The path lies in `other`, yet the root is that of the workspace given as the second argument.
  EXPECT_EQ(ws->repo_root, p);

  // The rows cover both branches at once, a name with a space, and a name with a leading hyphen,
  // which git would read as an option. The last is given as an existing branch, so names are
  // checked in that mode too.
  struct Case {
    std::optional<std::string> existing, fresh;
    std::string error;
  } cases[] = {
      {std::string("x"), std::string("z"), "Choose an existing branch or enter a new branch, not both."},
      {{}, std::string("x y"), "Enter a valid Git branch name."},
      {std::string("-b"), {}, "Enter a valid Git branch name."},
  };
  for (const auto& c : cases) EXPECT_EQ(git_worktree_prepare(p, {}, c.existing, c.fresh).error(), c.error);
  EXPECT_EQ(git_worktree_prepare((env.root() / "work").string(), {}, {}, std::string("q")).error(), "not a git repo");
  // Only the folder is made and no branch `taken` exists, so the refusal must come from the folder
  // check and not from the branch check.
  fs::create_directories(env.root() / "app--taken");
  EXPECT_EQ(git_worktree_prepare(p, {}, {}, std::string("taken")).error(),
            "Worktree folder already exists: " + (env.root() / "app--taken").string());
}

TEST(GitWorktrees, AReusedWorktreeWhoseFolderIsGoneIsRefused) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  ASSERT_TRUE(git_worktree_prepare(repo.string(), {}, {}, std::string("gone")));
  // canonical needs the path to exist, so it is resolved before the folder is removed.
  fs::path folder = fs::canonical(env.root() / "app--gone");
  // Deleting the folder without git leaves its registration in place, so git still lists the
  // branch as checked out there. Reuse must look at the disk as well, or it would hand out a path
  // that does not exist.
  fs::remove_all(folder);
  auto r = git_worktree_prepare(repo.string(), {}, std::string("gone"), {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(folder.string()), std::string::npos) << r.error();
}

TEST(GitWorktrees, ListAndRemoveKeepPathsAsTheyStand) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  std::string p = repo.string();
  // The first name has a space inside and one at its end, so splitting or trimming git's output
  // would give a wrong path. The untracked file u is what makes the last worktree dirty.
  env.sh(repo,
         "git worktree add -q -b spaced '../app wt ' && git worktree add -q --detach ../det && "
         "git worktree add -q -b dirty ../dirty && echo u > ../dirty/u");
  auto list = git_worktrees(p);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_TRUE((*list)[0].primary);
  EXPECT_EQ((*list)[0].path, p);
  EXPECT_EQ((*list)[1].path, (env.root() / "app wt ").string());
  EXPECT_EQ((*list)[1].branch, "spaced");
  EXPECT_FALSE((*list)[1].primary);
  // A detached worktree has a commit but no branch, so `branch` is empty while `head` is set.
  EXPECT_TRUE((*list)[2].detached);
  EXPECT_FALSE((*list)[2].branch);
  EXPECT_TRUE((*list)[2].head);
  EXPECT_TRUE((*list)[3].dirty);

  EXPECT_EQ(git_worktree_remove(p).error(), "The primary workspace folder cannot be removed as a worktree.");
  EXPECT_EQ(git_worktree_remove((env.root() / "dirty").string()).error(),
            "Worktree has uncommitted changes. Commit, stash, or clean it first.");
  env.sh(env.root() / "det", "mkdir sub");
  // sub lies inside a registered worktree, but only the worktree's own top folder is accepted.
  EXPECT_EQ(git_worktree_remove((env.root() / "det/sub").string()).error(), "Path is not a registered git worktree.");
  ASSERT_TRUE(git_worktree_remove((env.root() / "app wt ").string()));
  EXPECT_FALSE(fs::exists(env.root() / "app wt "));
  // Four entries less the one removed: the refused calls must have left theirs in place.
  EXPECT_EQ(git_worktrees(p)->size(), 3u);
  EXPECT_EQ(git_worktrees((env.root() / "work").string()).error(), "not a git repo");
}

TEST(GitWorktrees, ABareEntryIsNotAskedForChanges) {
  fixture::GitEnv env;
  env.repo("src");
  // The bare clone becomes the primary entry and `linked` its only working folder.
  env.sh(env.root(), "git clone -q --bare src bare.git && git -C bare.git worktree add -q ../linked main");
  fs::path linked = fs::canonical(env.root() / "linked");
  auto list = git_worktrees(linked.string());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].bare);
  EXPECT_TRUE((*list)[0].primary);
  // A bare repository has no working tree, so git status fails there. The entry has to come back
  // as not dirty without spoiling the whole listing.
  EXPECT_FALSE((*list)[0].dirty);
  EXPECT_EQ((*list)[1].branch, "main");
}
