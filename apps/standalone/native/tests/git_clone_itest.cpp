// Cloning from a local source and making a new repository.

#include <corvel/app/confirmed_folders.hpp>
#include <corvel/app/git.hpp>

#include <gtest/gtest.h>

#include "support/git_fixture.hpp"

using namespace corvel::app;
namespace fs = std::filesystem;

TEST(GitClone, FromAFileUrlIntoANamedOrInferredFolder) {
  fixture::GitEnv env;
  fs::path src = env.repo("src");
  fs::path dest = env.root() / "dest";
  fs::create_directories(dest);
  // Noted folders outlive a single call, so they are cleared here and again below to keep this
  // test apart from others in the same process.
  forget_noted_folders();

  std::string url = "file://" + src.string();
  // The blanks around the address are trimmed, and a blank folder name counts as none, so the name
  // "src" is taken from the end of the address.
  auto r = git_clone_repo("  " + url + "  ", dest.string(), std::string("  "));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, fs::canonical(dest / "src").string());
  EXPECT_EQ(r->repo_url, url);
  EXPECT_EQ(fixture::read_file(dest / "src/README.md"), "hello\n");
  // A folder name that looks like an option is still a folder.
  auto rf = git_clone_repo(url, dest.string(), std::string("-rf"));
  ASSERT_TRUE(rf) << rf.error();
  EXPECT_TRUE(fs::exists(dest / "-rf/README.md"));
  // Both folders may now be added as workspaces; a folder the clone did not make may not.
  EXPECT_TRUE(folder_was_noted(r->path));
  EXPECT_TRUE(folder_was_noted(rf->path));
  EXPECT_FALSE(folder_was_noted(dest));
  forget_noted_folders();

  // One row for each refusal, compared as whole text. The ftp row also has an empty parent, which
  // shows that the address is checked before the destination. A regular file as parent is refused
  // like a missing one. The last row infers "src", which the first clone already created.
  struct Case {
    std::string url, parent;
    std::optional<std::string> name;
    std::string error;
  } cases[] = {
      {" ", dest.string(), {}, "Enter a GitHub repository URL."},
      {"ftp://x/y", "", {}, "Use a GitHub URL, git SSH URL, or owner/repo shorthand."},
      {url, (dest / "missing").string(), {}, "Choose an existing destination folder."},
      {url, (dest / "src/README.md").string(), {}, "Choose an existing destination folder."},
      {url, dest.string(), std::string("a/b"), "Folder name must be a single directory name."},
      {"file:///tmp/src/.git", dest.string(), {}, "Enter a folder name."},
      {url, dest.string(), {}, "Destination already exists: " + (dest / "src").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(git_clone_repo(c.url, c.parent, c.name).error(), c.error) << c.url;

  // The address is well formed, so the failure comes from git itself. Only the path is looked for,
  // because the rest of the wording is git's.
  auto fail = git_clone_repo("file://" + (env.root() / "nowhere").string(), dest.string(), {});
  ASSERT_FALSE(fail);
  EXPECT_NE(fail.error().find("nowhere"), std::string::npos) << fail.error();
}

TEST(GitClone, NeverWaitsForAPrompt) {
  fixture::GitEnv env;
  fs::path dest = env.root() / "dest";
  fs::create_directories(dest);
  // The stub stands in for a remote that asks: it reports what a prompt would meet.
  env.stub_git("echo \"prompt=$GIT_TERMINAL_PROMPT stdin=$(readlink /proc/$$/fd/0)\" >&2; exit 128");
  // The stub runs instead of git, so nothing is contacted over the network.
  auto r = git_clone_repo("https://example.invalid/o/r.git", dest.string(), {});
  ASSERT_FALSE(r);
  // The stub's error text becomes the error, without its line end. Terminal prompts are off and
  // standard input is /dev/null, so a question from git could neither be shown nor wait for an
  // answer.
  EXPECT_EQ(r.error(), "prompt=0 stdin=/dev/null");
}

TEST(GitCreateRepo, InitsAndCleansUpAfterAFailedInit) {
  fixture::GitEnv env;
  fs::path dest = env.root() / "dest";
  fs::create_directories(dest);
  // Blanks and the .git ending are dropped from the name, which leaves "demo"; asking for "demo"
  // again then meets the existing folder.
  auto r = git_create_private_repo(dest.string(), " demo.git ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, fs::canonical(dest / "demo").string());
  EXPECT_TRUE(fs::is_directory(dest / "demo/.git"));
  EXPECT_EQ(git_create_private_repo(dest.string(), "demo").error(),
            "Destination already exists: " + (dest / "demo").string());
  EXPECT_EQ(git_create_private_repo("", "x").error(), "Choose an existing destination folder.");
  EXPECT_EQ(git_create_private_repo(dest.string(), "  ").error(), "Enter a folder name.");

  // The stub never touches the disk, so a leftover "bad" folder could only come from the function
  // itself, which must remove what it made when init fails.
  env.stub_git("echo 'init refused' >&2; exit 1");
  EXPECT_EQ(git_create_private_repo(dest.string(), "bad").error(), "init refused");
  EXPECT_FALSE(fs::exists(dest / "bad"));
  env.hide_git();
  auto missing = git_create_private_repo(dest.string(), "nogit");
  ASSERT_FALSE(missing);
  // Git cannot be started at all here, which has its own message. Only its beginning is compared,
  // since the reason after it comes from the system. The folder must be gone in this case too.
  EXPECT_TRUE(missing.error().starts_with("Failed to start git init: ")) << missing.error();
  EXPECT_FALSE(fs::exists(dest / "nogit"));
}
