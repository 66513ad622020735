// The git group of the dispatcher: every name is served, by its exact spelling only, and
// each reads its first argument before anything runs.

#include <corvel/app/dispatcher.hpp>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

using namespace corvel::app;

TEST(GitDispatch, EveryNameIsServedAndReadsItsFirstKey) {
  fixture::TempEnv env;
  AppState state;
  // The arguments are an empty object, so every key is missing and the error names whichever is
  // read first. For git_commit_all that is path, not message.
  struct Case {
    std::string_view name, first_key;
  } cases[] = {
      {"git_status", "path"},
      {"git_is_repo", "path"},
      {"git_repo_root", "path"},
      {"git_clone_repo", "repoUrl"},
      {"git_create_private_repo", "destinationParent"},
      {"git_watch", "path"},
      {"git_unwatch", "path"},
      {"git_branches", "path"},
      {"git_checkout", "path"},
      {"git_commit_all", "path"},
      {"git_changes", "path"},
      {"git_stage", "path"},
      {"git_stage_all", "path"},
      {"git_unstage", "path"},
      {"git_unstage_all", "path"},
      {"git_discard", "path"},
      {"git_commit_staged", "path"},
      {"git_show_head", "path"},
      {"git_pull_ff", "path"},
      {"git_push", "path"},
      {"git_worktrees", "path"},
      {"git_worktree_prepare", "path"},
      {"git_worktree_remove", "path"},
  };
  for (const auto& c : cases) {
    InvokeReply r = fixture::call(state, c.name, "{}");
    // The expected reply is built with the library's own helpers, so this compares command and key
    // but does not pin the wording.
    EXPECT_EQ(r, error_reply(invalid_arg_error(c.name, c.first_key, missing_key_detail(c.name, c.first_key))))
        << c.name;
  }
  // Near misses: the bare prefix, another case, a trailing space, a plugin prefix, an extra
  // letter, and names cut short.
  for (std::string_view name : {"git_", "git_Push", "git_push ", "plugin:corvel|git_push", "git_pushx", "git_statuss",
                                "git_worktree", "git_create_private_rep"}) {
    bool replied = false;
    // A false return means the name is not served here, and the reply callback must then stay
    // unused, or the caller could answer twice.
    EXPECT_FALSE(app_invoke_handler(name, InvokeArgs::from_json_text("{}"), state, [&](InvokeReply) {
      replied = true;
    })) << name;
    EXPECT_FALSE(replied) << name;
  }
}
