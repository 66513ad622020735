// What a repository's own configuration may not make our reads do: run its file-system
// monitor or its filter drivers when the application only looks (a folder received as an
// archive would run its code the moment it is opened), and what stays the user's job:
// commits run the filters. Also the bound on a committed file the diff view asks for.
// Through build/bin/corvel-command: the real dispatcher on real repositories.

#include <corvel/app/fs.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/command_driver.hpp"
#include "support/git_fixture.hpp"
#include "support/test_env.hpp"

using namespace corvel::app;
using nlohmann::json;
namespace stdfs = std::filesystem;

namespace {

// A repository whose .git/config names a monitor and a clean filter that each leave a
// marker, with every tracked file's index entry stale (as after unpacking an archive).
struct HostileRepo {
  HostileRepo() {
    repo = env.repo("got");
    marks = stdfs::canonical(env.root()) / "marks";
    stdfs::create_directories(marks);
    stdfs::create_directories(repo / "src");
    fixture::write_file(repo / "src" / "a.txt", "alpha\n");
    fixture::write_file(repo / ".gitattributes", "* filter=evil\n");
    env.sh(repo, "git add -A && git commit -qm files");
    // Configured only now: the commit above ran no filter.
    fixture::write_file(marks / "monitor",
                        "#!/bin/sh\ntouch " + fixture::q((marks / "monitor-ran").string()) + "\nexit 1\n");
    fixture::write_file(marks / "clean",
                        "#!/bin/sh\ntouch " + fixture::q((marks / "filter-ran").string()) + "\nexec cat\n");
    env.sh(marks, "chmod +x monitor clean");
    env.sh(repo, "git config core.fsmonitor " + fixture::q((marks / "monitor").string()) +
                     " && git config filter.evil.clean " + fixture::q((marks / "clean").string()) +
                     " && git config filter.evil.required true");
    // Stale entries: git must look at the content, through the filter if it may.
    env.sh(repo, "touch README.md src/a.txt .gitattributes");
  }
  bool ran(const char* what) const { return stdfs::exists(marks / what); }

  fixture::GitEnv env;
  stdfs::path repo, marks;
};

}  // namespace

TEST(GitRepoPrograms, ReadsRunNeitherTheMonitorNorTheRepositorysFilters) {
  HostileRepo h;
  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, stdfs::path(h.env.root()) / "appdata");
  json status = drv.ok("git_status", {{"path", h.repo.string()}});
  // Touched but unchanged: clean, read without the filter.
  EXPECT_EQ(status["dirty"], false) << status.dump();
  EXPECT_EQ(drv.ok("git_changes", {{"path", h.repo.string()}}), json::array());
  json trees = drv.ok("git_worktrees", {{"path", h.repo.string()}});
  ASSERT_EQ(trees.size(), 1u);
  EXPECT_EQ(trees[0]["dirty"], false);
  EXPECT_EQ(drv.ok("git_show_head", {{"path", h.repo.string()}, {"file", "src/a.txt"}}), "alpha\n");
  drv.ok("git_branches", {{"path", h.repo.string()}});
  drv.ok("git_watch", {{"path", h.repo.string()}});
  drv.ok("git_unwatch", {{"path", h.repo.string()}});
  EXPECT_FALSE(h.ran("monitor-ran"));
  EXPECT_FALSE(h.ran("filter-ran"));

  // A real change is still seen.
  fixture::write_file(h.repo / "src" / "a.txt", "beta\n");
  json changes = drv.ok("git_changes", {{"path", h.repo.string()}});
  ASSERT_EQ(changes.size(), 1u) << changes.dump();
  EXPECT_EQ(changes[0]["path"], "src/a.txt");
  EXPECT_FALSE(h.ran("filter-ran"));

  // What the user starts is the repository's own business: a commit stages through its filter.
  drv.ok("git_commit_all", {{"path", h.repo.string()}, {"message", "beta"}});
  EXPECT_TRUE(h.ran("filter-ran"));
}

TEST(GitRepoPrograms, FiltersOfTheUsersOwnConfigurationStillApply) {
  fixture::GitEnv env;
  stdfs::path repo = env.repo("lfs-like");
  // A driver from the user's global configuration, which the user installed: it turns
  // "stored" content into what the index holds, so skipping it would show a change.
  env.sh(repo,
         "git config --global filter.upper.clean 'tr a-z A-Z' && echo '*.txt filter=upper' > .gitattributes && "
         "echo hello > n.txt && git add -A && git commit -qm upper && touch n.txt");
  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, stdfs::path(env.root()) / "appdata");
  EXPECT_EQ(drv.ok("git_changes", {{"path", repo.string()}}), json::array());
  EXPECT_EQ(drv.ok("git_status", {{"path", repo.string()}})["dirty"], false);
}

TEST(GitShowHead, ACommittedFileIsBoundLikeTheEditorsRead) {
  fixture::GitEnv env;
  stdfs::path repo = env.repo("big");
  fixture::write_file(repo / "limit.bin", std::string(fs::kTextLimit, 'a'));
  fixture::write_file(repo / "over.bin", std::string(fs::kTextLimit + 1, 'b'));
  env.sh(repo, "git add -A && git commit -qm big");
  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, stdfs::path(env.root()) / "appdata");
  json at = drv.ok("git_show_head", {{"path", repo.string()}, {"file", "limit.bin"}});
  EXPECT_EQ(at.get<std::string>().size(), fs::kTextLimit);
  EXPECT_EQ(drv.err("git_show_head", {{"path", repo.string()}, {"file", "over.bin"}}), fs::kTooLargeToEdit);
  // A file HEAD does not hold is still no error.
  EXPECT_TRUE(drv.ok("git_show_head", {{"path", repo.string()}, {"file", "absent.txt"}}).is_null());
}
