// Reading the arguments of the git commands and writing their replies.

#include <corvel/app/git.hpp>
#include <corvel/app/git_commands.hpp>
#include <corvel/app/git_watch.hpp>

#include <corvel/core/name_table.hpp>

namespace corvel::app {

namespace {

using nlohmann::ordered_json;

enum class Git {
  Status,
  IsRepo,
  RepoRoot,
  CloneRepo,
  CreatePrivateRepo,
  Watch,
  Unwatch,
  Branches,
  Checkout,
  CommitAll,
  Changes,
  Stage,
  StageAll,
  Unstage,
  UnstageAll,
  Discard,
  CommitStaged,
  ShowHead,
  PullFf,
  Push,
  Worktrees,
  WorktreePrepare,
  WorktreeRemove,
};

struct Named {
  std::string_view name;
  Git cmd;
};

// The source-control vocabulary, one row a command.
constexpr core::NameTable kGitCommands{std::array{
    Named{"git_status", Git::Status},
    Named{"git_is_repo", Git::IsRepo},
    Named{"git_repo_root", Git::RepoRoot},
    Named{"git_clone_repo", Git::CloneRepo},
    Named{"git_create_private_repo", Git::CreatePrivateRepo},
    Named{"git_watch", Git::Watch},
    Named{"git_unwatch", Git::Unwatch},
    Named{"git_branches", Git::Branches},
    Named{"git_checkout", Git::Checkout},
    Named{"git_commit_all", Git::CommitAll},
    Named{"git_changes", Git::Changes},
    Named{"git_stage", Git::Stage},
    Named{"git_stage_all", Git::StageAll},
    Named{"git_unstage", Git::Unstage},
    Named{"git_unstage_all", Git::UnstageAll},
    Named{"git_discard", Git::Discard},
    Named{"git_commit_staged", Git::CommitStaged},
    Named{"git_show_head", Git::ShowHead},
    Named{"git_pull_ff", Git::PullFf},
    Named{"git_push", Git::Push},
    Named{"git_worktrees", Git::Worktrees},
    Named{"git_worktree_prepare", Git::WorktreePrepare},
    Named{"git_worktree_remove", Git::WorktreeRemove},
}};

template <typename T>
InvokeReply reply_of(const GitResult<T>& r) {
  if (!r) return error_reply(r.error());
  if constexpr (std::is_void_v<T>) {
    return ok_reply(nullptr);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return ok_reply(*r ? ordered_json(**r) : ordered_json(nullptr));
  } else if constexpr (requires { r->begin(); }) {
    ordered_json arr = ordered_json::array();
    for (const auto& x : *r) arr.push_back(to_json(x));
    return ok_reply(arr);
  } else {
    return ok_reply(to_json(*r));
  }
}

#define CORVEL_ARG(var, expr) \
  auto var = (expr);          \
  if (!var) return error_reply(var.error());

InvokeReply run(Git c, AppState& state, const ArgReader& a) {
  if (c == Git::CloneRepo) {
    CORVEL_ARG(url, a.text("repoUrl"));
    CORVEL_ARG(parent, a.text("destinationParent"));
    CORVEL_ARG(name, a.opt_text("directoryName"));
    return reply_of(git_clone_repo(*url, *parent, *name));
  }
  if (c == Git::CreatePrivateRepo) {
    CORVEL_ARG(parent, a.text("destinationParent"));
    CORVEL_ARG(name, a.text("directoryName"));
    return reply_of(git_create_private_repo(*parent, *name));
  }
  CORVEL_ARG(path, a.text("path"));
  const std::string& p = *path;
  switch (c) {
    case Git::Status:
      return ok_reply(to_json(repo_status(p)));
    case Git::IsRepo:
      return ok_reply(find_repo_root(p).has_value());
    case Git::RepoRoot: {
      auto root = find_repo_root(p);
      return ok_reply(root ? ordered_json(root->string()) : ordered_json(nullptr));
    }
    case Git::Watch:
      return reply_of(git_watch(state.app, p));
    case Git::Unwatch:
      return reply_of(git_unwatch(p));
    case Git::Branches:
      return reply_of(git_branches(p));
    case Git::Checkout: {
      CORVEL_ARG(branch, a.text("branch"));
      return reply_of(git_checkout(p, *branch));
    }
    case Git::CommitAll:
    case Git::CommitStaged: {
      CORVEL_ARG(message, a.text("message"));
      return reply_of(c == Git::CommitAll ? git_commit_all(p, *message) : git_commit_staged(p, *message));
    }
    case Git::Changes:
      return reply_of(git_changes(p));
    case Git::Stage:
    case Git::Unstage:
    case Git::Discard: {
      CORVEL_ARG(files, a.text_list("files"));
      auto op = c == Git::Stage ? git_stage : c == Git::Unstage ? git_unstage : git_discard;
      return reply_of(op(p, *files));
    }
    case Git::StageAll:
      return reply_of(git_stage_all(p));
    case Git::UnstageAll:
      return reply_of(git_unstage_all(p));
    case Git::ShowHead: {
      CORVEL_ARG(file, a.text("file"));
      return reply_of(git_show_head(p, *file));
    }
    case Git::PullFf:
      return reply_of(git_pull_ff(p));
    case Git::Push:
      return reply_of(git_push(p));
    case Git::Worktrees:
      return reply_of(git_worktrees(p));
    case Git::WorktreePrepare: {
      CORVEL_ARG(ws, a.opt_text("workspacePath"));
      CORVEL_ARG(existing, a.opt_text("existingBranch"));
      CORVEL_ARG(fresh, a.opt_text("newBranch"));
      return reply_of(git_worktree_prepare(p, *ws, *existing, *fresh));
    }
    case Git::WorktreeRemove:
      return reply_of(git_worktree_remove(p));
    default:
      return error_reply("not a git command");
  }
}

#undef CORVEL_ARG

}  // namespace

std::optional<InvokeReply> run_git_command(std::string_view name, AppState& state, const InvokeArgs& args) {
  const Named* c = kGitCommands.find(name);
  if (!c) return std::nullopt;
  ArgReader reader(c->name, args);
  return run(c->cmd, state, reader);
}

}  // namespace corvel::app
