// The changes table, staging, discarding and commits on real repositories.

#include <corvel/app/git.hpp>

#include <gtest/gtest.h>

#include "support/git_fixture.hpp"

using namespace corvel::app;
namespace fs = std::filesystem;

namespace {

// Compares only the current path, not orig_path, so looking up a rename's old name finds nothing
// unless that name has a record of its own. The record is returned as a copy, so it does not
// depend on how long the list lives.
std::optional<GitChange> find(const std::vector<GitChange>& list, const std::string& path) {
  for (const auto& c : list) {
    if (c.path == path) return c;
  }
  return std::nullopt;
}

}  // namespace

TEST(GitChanges, EveryKindOfChangeIsOneRecord) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  // Each file is left in a different state. mod.txt is staged and then edited again, which gives M
  // in both columns. gone.txt is deleted from the working tree only. git mv stages its rename,
  // while the plain mv with add -N leaves one that only the working tree knows. The last two names
  // hold a newline, quotes, a space and a non-ASCII letter.
  env.sh(repo,
         "echo a > mod.txt && echo b > gone.txt && echo c > old.txt && echo d > was.txt && "
         "git add . && git commit -qm files && "
         "echo more >> mod.txt && git add mod.txt && echo again >> mod.txt && "
         "rm gone.txt && git mv old.txt new.txt && "
         "mv was.txt moved.txt && git add -N moved.txt && "
         "echo n > added.txt && git add added.txt && "
         "mkdir -p fresh/sub && echo u > fresh/sub/u.txt && printf x > \"$(printf 'a\\nb')\" && "
         "echo q > 'sp ace \"q\" é.txt'");
  // Asked from a subfolder, the list still covers the whole repository, with paths relative to its
  // root.
  auto r = git_changes((repo / "fresh").string());
  ASSERT_TRUE(r) << r.error();
  const auto& list = *r;
  // Compares the whole record. A failed ASSERT inside the lambda returns from the lambda only, so
  // the remaining paths are still checked.
  auto expect = [&](const std::string& path, std::optional<std::string> orig, std::optional<std::string> x,
                    std::optional<std::string> y) {
    auto c = find(list, path);
    ASSERT_TRUE(c) << path;
    EXPECT_EQ(*c, (GitChange{path, orig, x, y})) << path;
  };
  expect("mod.txt", {}, "M", "M");
  expect("gone.txt", {}, {}, "D");
  expect("new.txt", "old.txt", "R", {});
  expect("added.txt", {}, "A", {});
  // An untracked folder is listed file by file, not folded into one entry for fresh/.
  expect("fresh/sub/u.txt", {}, "?", "?");
  expect("a\nb", {}, "?", "?");
  // The name arrives as raw UTF-8 bytes, with no surrounding quotes or escapes.
  expect("sp ace \"q\" \xC3\xA9.txt", {}, "?", "?");
  // The intent-to-add rename shows in the working-tree column; its source is no record.
  auto moved = find(list, "moved.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->orig_path, "was.txt");
  EXPECT_EQ(moved->worktree_status, "R");
  EXPECT_FALSE(find(list, "old.txt"));
  EXPECT_FALSE(find(list, "was.txt"));

  EXPECT_EQ(git_changes((env.root() / "work").string()).error(), "not a git repo");
  // With everything committed the list is empty, which is a success and not an error.
  env.sh(repo, "rm -rf fresh && git add -A && git commit -qm all");
  EXPECT_TRUE(git_changes(repo.string())->empty());
}

TEST(GitChanges, StageUnstageDiscardAndCommit) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  std::string p = repo.string();
  // The leading dash makes -n.txt look like an option, so every later step on it also shows that
  // file names are kept apart from options.
  env.sh(repo, "echo changed > README.md && echo n > -n.txt");

  // Refusals come in their order: the message first, then the repository, then the list.
  std::string outside = (env.root() / "work").string();
  // Both the folder and the message are bad here, so the error returned shows which check comes
  // first. Blanks alone count as no message.
  EXPECT_EQ(git_commit_all(outside, "  ").error(), "Enter a commit message.");
  EXPECT_EQ(git_commit_staged(outside, "").error(), "Enter a commit message.");
  EXPECT_EQ(git_commit_staged(outside, "m").error(), "not a git repo");
  // An empty list outside a repository reports the repository; the same list inside one reports
  // the missing files.
  EXPECT_EQ(git_stage(outside, {}).error(), "not a git repo");
  EXPECT_EQ(git_stage(p, {}).error(), "No files given.");
  EXPECT_EQ(git_unstage(p, {}).error(), "No files given.");
  EXPECT_EQ(git_discard(p, {}).error(), "No files given.");

  ASSERT_TRUE(git_stage(p, {"-n.txt", "README.md"}));
  EXPECT_EQ(find(*git_changes(p), "-n.txt")->index_status, "A");
  ASSERT_TRUE(git_unstage(p, {"-n.txt"}));
  EXPECT_EQ(find(*git_changes(p), "-n.txt")->index_status, "?");
  ASSERT_TRUE(git_unstage_all(p));
  // README.md is still in the list because its edit stays in the working tree; only the index
  // column has been cleared.
  EXPECT_EQ(find(*git_changes(p), "README.md")->index_status, std::nullopt);
  ASSERT_TRUE(git_discard(p, {"README.md"}));
  // Discarding brings back the committed text, so the "changed" line is gone.
  EXPECT_EQ(fixture::read_file(repo / "README.md"), "hello\n");

  // README.md is clean again by now, so -n.txt is the only change left for this commit.
  ASSERT_TRUE(git_stage(p, {"-n.txt"}));
  auto c = git_commit_staged(p, "  add n  ");
  ASSERT_TRUE(c) << c.error();
  // The blanks around the message are trimmed before git gets it.
  EXPECT_EQ(env.sh(repo, "git log -1 --format=%s"), "add n\n");
  // A message that looks like an option is still the message.
  env.sh(repo, "echo 2 > two && git add two");
  ASSERT_TRUE(git_commit_staged(p, "--amend"));
  // The three commits are the fixture's first one, "add n" and "--amend". Read as an option, the
  // message would have replaced "add n" and left the count at 2.
  EXPECT_EQ(env.sh(repo, "git log -1 --format=%s; git rev-list --count HEAD"), "--amend\n3\n");

  // The file is never added by hand, so the empty list below shows that git_commit_all stages
  // untracked files itself.
  env.sh(repo, "echo 3 > three");
  auto all = git_commit_all(p, "everything");
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(git_changes(p)->empty());
  // Nothing to commit: git fails without a word on standard error.
  auto none = git_commit_staged(p, "empty");
  ASSERT_FALSE(none);
  // With no error text from git, the message is built from the command's own arguments; "empty"
  // here is the commit message.
  EXPECT_EQ(none.error(), "git commit -m empty failed");

  EXPECT_EQ(git_show_head(p, "three").value(), "3\n");
  env.sh(repo, "echo new > new && git add new");
  // The file is staged but not in HEAD. That is a successful answer holding no text, and value()
  // would throw if it were an error.
  EXPECT_EQ(git_show_head(p, "new").value(), std::nullopt);
}

TEST(GitChanges, UnstageOnAnUnbornBranchFallsBackToRm) {
  fixture::GitEnv env;
  fs::path repo = env.repo("fresh", /*commit=*/false);
  std::string p = repo.string();
  // Without a first commit there is no HEAD to reset the index to, so unstaging has to take the
  // entries out of the index.
  env.sh(repo, "echo a > a && echo b > b && git add a b");
  ASSERT_TRUE(git_unstage(p, {"a"}));
  EXPECT_EQ(find(*git_changes(p), "a")->index_status, "?");
  // Only the named file leaves the index; b stays staged.
  EXPECT_EQ(find(*git_changes(p), "b")->index_status, "A");
  // The fallback's "." is the whole tree even though paths are taken literally.
  ASSERT_TRUE(git_unstage_all(p));
  EXPECT_EQ(find(*git_changes(p), "b")->index_status, "?");
  EXPECT_EQ(git_show_head(p, "a").value(), std::nullopt);
}

TEST(GitChanges, PathsAreNamesNotPatterns) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  std::string p = repo.string();
  // a.txt now holds text that was never committed, so git could not bring it back if a command
  // overwrote it.
  env.sh(repo,
         "echo star > '*.txt' && echo a > a.txt && git add . && git commit -qm t && "
         "git rm -q '*.txt' && echo unsaved > a.txt");
  // Discarding the staged deletion of the file named "*.txt" must not read it as a pattern
  // that also matches a.txt.
  (void)git_discard(p, {"*.txt"});
  EXPECT_EQ(fixture::read_file(repo / "a.txt"), "unsaved\n");
  // Unstaging puts the entry for "*.txt" back into the index, and the discard that follows can
  // then restore the file with its committed text.
  ASSERT_TRUE(git_unstage(p, {"*.txt"}));
  EXPECT_EQ(fixture::read_file(repo / "a.txt"), "unsaved\n");
  ASSERT_TRUE(git_discard(p, {"*.txt"}));
  EXPECT_EQ(fixture::read_file(repo / "*.txt"), "star\n");
  EXPECT_EQ(fixture::read_file(repo / "a.txt"), "unsaved\n");
}

TEST(GitChanges, PullAndPushWithALocalRemote) {
  fixture::GitEnv env;
  fs::path up = env.repo("up");
  // The source has a working tree with main checked out, and by default git refuses a push to a
  // checked-out branch.
  env.sh(up, "git config receive.denyCurrentBranch ignore");
  fs::path down = env.clone("up", "down");
  // Made after the clone, so the pull has exactly one commit to fast-forward over.
  env.sh(up, "git commit -q --allow-empty -m later");
  auto pull = git_pull_ff(down.string());
  ASSERT_TRUE(pull) << pull.error();
  EXPECT_EQ(env.sh(down, "git log -1 --format=%s"), "later\n");
  // This commit sits on top of the pulled one, so the push is a fast-forward as well.
  env.sh(down, "git commit -q --allow-empty -m mine");
  auto push = git_push(down.string());
  ASSERT_TRUE(push) << push.error();
  // The push moves the branch without updating the source's files, so the check reads the log of
  // main.
  EXPECT_EQ(env.sh(up, "git log -1 --format=%s main"), "mine\n");
}
