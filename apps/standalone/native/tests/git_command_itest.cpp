// The git commands through build/bin/corvel-command: argument reading, replies in field
// order, and the watcher's events as they reach whoever drives the commands.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "support/command_driver.hpp"
#include "support/git_fixture.hpp"

using namespace corvel::app;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(GitCommands, AnswerThroughTheDispatcher) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  env.sh(repo, "echo x > new.txt");
  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, env.root() / "appdata");
  std::string p = repo.string();

  // Keys in the record's field order, as the page reads them.
  AppState state;
  // Compared as text because parsed json objects keep their keys sorted and would hide a wrong
  // field order.
  EXPECT_EQ(fixture::call(state, "git_status", json({{"path", p}}).dump()).json,
            R"({"repo_root":")" + p + R"(","branch":"main","dirty":true,"ahead":0,"behind":0})");
  EXPECT_EQ(drv.ok("git_status", {{"path", p}})["branch"], "main");
  // The path need not exist: a missing file below the repository still belongs to it.
  EXPECT_EQ(drv.ok("git_is_repo", {{"path", p + "/missing"}}), true);
  // Being outside a repository is answered with null, not with an error.
  EXPECT_EQ(drv.ok("git_repo_root", {{"path", env.root().string()}}), nullptr);
  EXPECT_EQ(drv.ok("git_changes", {{"path", p}}),
            json::parse(R"([{"path":"new.txt","orig_path":null,"index_status":"?","worktree_status":"?"}])"));

  // Arguments are read before any git runs.
  EXPECT_EQ(drv.err("git_status", {{"path", 5}}),
            "invalid args `path` for command `git_status`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(drv.err("git_stage", {{"path", p}}),
            "invalid args `files` for command `git_stage`: command git_stage missing required key files");
  // An empty array has the right type, so it passes argument reading and is refused by the staging
  // call instead.
  EXPECT_EQ(drv.err("git_stage", {{"path", p}, {"files", json::array()}}), "No files given.");
  EXPECT_EQ(drv.err("git_commit_all", {{"path", "/"}, {"message", " "}}), "Enter a commit message.");
  // Unlike a commit message, a branch name is not trimmed but refused.
  EXPECT_EQ(drv.err("git_checkout", {{"path", p}, {"branch", " main"}}),
            "Enter a branch name without leading or trailing spaces.");
  EXPECT_EQ(drv.err("git_Status", {{"path", p}}), "command git_Status not found");

  // The reply carries both of git's output streams. Only the subject is searched for in stdout,
  // since the text around it is git's own.
  json out = drv.ok("git_commit_all", {{"path", p}, {"message", "add new"}});
  EXPECT_EQ(out["stderr"], "");
  EXPECT_NE(out["stdout"].get<std::string>().find("add new"), std::string::npos);
  EXPECT_EQ(drv.ok("git_branches", {{"path", p}}), json::parse(R"([{"name":"main","current":true,"upstream":null}])"));
  // A null workspacePath is accepted. The new branch gets a linked worktree, so the list below has
  // two entries, and the reply's cwd is the path that removes it again.
  json prep = drv.ok("git_worktree_prepare", {{"path", p}, {"workspacePath", nullptr}, {"newBranch", "side"}});
  EXPECT_EQ(prep["created"], true);
  EXPECT_EQ(drv.ok("git_worktrees", {{"path", p}}).size(), 2u);
  EXPECT_EQ(drv.ok("git_worktree_remove", {{"path", prep["cwd"]}}), nullptr);
  // The text was committed by git_commit_all above, so this step depends on that one.
  EXPECT_EQ(drv.ok("git_show_head", {{"path", p}, {"file", "new.txt"}}), "x\n");
  json made =
      drv.ok("git_create_private_repo", {{"destinationParent", env.root().string()}, {"directoryName", "fresh"}});
  EXPECT_EQ(made, json({{"path", (env.root() / "fresh").string()}}));
  fs::create_directories(env.root() / "clones");
  // With a null directoryName the folder is named after the last part of the address, here "app".
  json cloned = drv.ok("git_clone_repo", {{"repoUrl", "file://" + p},
                                          {"destinationParent", (env.root() / "clones").string()},
                                          {"directoryName", nullptr}});
  EXPECT_EQ(cloned, json({{"path", (env.root() / "clones/app").string()}, {"repo_url", "file://" + p}}));
}

TEST(GitCommands, WatchEmitsStatusEvents) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, env.root() / "appdata");
  std::string p = repo.string();
  // Watching reports the current state at once, so one event is already there when the reply has
  // been read.
  EXPECT_EQ(drv.ok("git_watch", {{"path", p}}), nullptr);
  ASSERT_EQ(drv.events().size(), 1u);
  EXPECT_EQ(drv.events()[0]["event"], "git:status-changed");
  EXPECT_EQ(drv.events()[0]["payload"]["dirty"], false);

  env.sh(repo, "echo x > f");
  // Answers carry the event lines printed before them; ask until the change has been heard.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Calling back() relies on the first event asserted above. The loop also ends after 20 seconds,
  // so a change that is never reported fails the check below instead of hanging the test.
  while (drv.events().back()["payload"]["dirty"] != true && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The answer itself does not matter; the call only gives the driver a reply to read, and the
    // events with it.
    drv.ok("git_is_repo", {{"path", p}});
  }
  EXPECT_EQ(drv.events().back()["payload"]["dirty"], true);
  EXPECT_EQ(drv.ok("git_unwatch", {{"path", p}}), nullptr);
}

TEST(GitCommands, BadArgumentsRunNoGit) {
  fixture::GitEnv env;
  fs::path repo = env.repo("app");
  fs::path marker = env.root() / "git-ran";
  // Any start of git leaves the marker file, so its absence at the end shows that no case got that
  // far.
  env.stub_git("touch " + fixture::q(marker.string()));
  AppState state;
  // The rows cover a missing key, null, a wrong type, one bad element in an otherwise good array,
  // and a second argument missing after a good first one. Optional arguments are refused too when
  // their type is wrong, and arguments that are not an object are reported under the first key.
  struct Case {
    std::string cmd, args, key;
  } cases[] = {
      {"git_status", "{}", "path"},
      {"git_status", R"({"path":null})", "path"},
      {"git_status", R"({"path":5})", "path"},
      {"git_stage", R"({"path":")" + repo.string() + R"(","files":["a",1]})", "files"},
      {"git_checkout", R"({"path":")" + repo.string() + R"("})", "branch"},
      {"git_worktree_prepare", R"({"path":")" + repo.string() + R"(","newBranch":7})", "newBranch"},
      {"git_clone_repo", R"({"repoUrl":"o/r","destinationParent":"/tmp","directoryName":false})", "directoryName"},
      {"git_watch", "[]", "path"},
  };
  for (const auto& c : cases) {
    InvokeReply r = fixture::call(state, c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.cmd << " " << c.args;
    EXPECT_NE(r.json.find("invalid args `" + c.key + "` for command `" + c.cmd + "`"), std::string::npos) << r.json;
  }
  EXPECT_FALSE(fs::exists(marker));
}
