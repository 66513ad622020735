// Branches, the name check and checkout on real repositories.

#include <corvel/app/git.hpp>

#include <gtest/gtest.h>

#include "support/git_fixture.hpp"

using namespace corvel::app;
namespace fs = std::filesystem;

TEST(GitBranches, ListsEveryNameWholeWithCurrentAndUpstream) {
  fixture::GitEnv env;
  env.repo("up");
  // The clone is what gives main its upstream, origin/main; the branches made below have none.
  fs::path repo = env.clone("up", "app");
  // A tag with the same name makes the short name "feat" ambiguous to git, and "a|b" would be cut
  // in two by a reader that splits fields at a bar.
  env.sh(repo, "git branch feat && git tag feat && git branch 'a|b' && git branch feature/x");
  auto r = git_branches((repo / ".git").string());
  ASSERT_TRUE(r) << r.error();
  // Compared as a list, so the order by name counts too.
  std::vector<GitBranch> want{
      {"a|b", false, {}}, {"feat", false, {}}, {"feature/x", false, {}}, {"main", true, "origin/main"}};
  EXPECT_EQ(*r, want);

  // With a tag of the same name the listed name still checks out the branch.
  ASSERT_TRUE(git_checkout(repo.string(), "feat"));
  EXPECT_EQ(repo_status(repo.string()).branch, "feat");
  ASSERT_TRUE(git_checkout(repo.string(), "a|b"));
  EXPECT_EQ(repo_status(repo.string()).branch, "a|b");

  // A repository without branches gives an empty list, a folder outside any repository an error.
  EXPECT_TRUE(git_branches(env.repo("empty", false).string())->empty());
  EXPECT_EQ(git_branches((env.root() / "work").string()).error(), "not a git repo");
}

TEST(GitBranches, CheckoutRefusesWhatIsNoBranchName) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  std::string p = repo.string();
  // Going to other and back leaves other as the previous branch, so "@{-1}" has something to stand
  // for.
  env.sh(repo, "git branch other && git checkout -q other && git checkout -q main");
  // Run from inside the repository, where "--branch" would otherwise expand "@{-1}".
  fs::current_path(repo);
  struct Case {
    std::string name, error;
  } cases[] = {
      {"", "Enter a branch name without leading or trailing spaces."},
      {" main", "Enter a branch name without leading or trailing spaces."},
      {"main\t", "Enter a branch name without leading or trailing spaces."},
      {"-b", "Enter a valid Git branch name."},
      {"--orphan", "Enter a valid Git branch name."},
      {"HEAD", "Enter a valid Git branch name."},
      {"@{-1}", "Enter a valid Git branch name."},
      {"x y", "Enter a valid Git branch name."},
      {"a..b", "Enter a valid Git branch name."},
      {"x.lock", "Enter a valid Git branch name."},
  };
  for (const auto& c : cases) {
    auto r = git_checkout(p, c.name);
    // ASSERT, because the error may be read only when there is one.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // None of the refused names may have moved the repository off main.
  EXPECT_EQ(repo_status(p).branch, "main");
  auto missing = git_checkout(p, "nope");
  ASSERT_FALSE(missing);
  // "nope" is a valid name without a branch, so the failure comes from the checkout; only the name
  // is looked for, not the exact wording.
  EXPECT_NE(missing.error().find("nope"), std::string::npos) << missing.error();
  EXPECT_EQ(git_checkout((env.root() / "work").string(), "main").error(), "not a git repo");

  // Comes last because nothing after it can run git. "main" is a valid name, so the error here is
  // about failing to run the check.
  env.hide_git();
  EXPECT_TRUE(validate_branch_name("main").error().starts_with("Failed to validate branch name: "));
}

TEST(GitBranches, ABranchNamedLikeAFileSwitchesWithoutTouchingIt) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  // Taken as a path, README.md would be restored from git and the edit lost. The new branch is at
  // the same commit, so switching can carry the edit along.
  env.sh(repo, "git branch README.md && echo edited > README.md");
  ASSERT_TRUE(git_checkout(repo.string(), "README.md"));
  EXPECT_EQ(repo_status(repo.string()).branch, "README.md");
  EXPECT_EQ(fixture::read_file(repo / "README.md"), "edited\n");
}
