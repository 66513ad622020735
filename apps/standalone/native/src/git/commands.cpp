// Reading the arguments of the git commands and writing their replies.

#include <corvel/app/git.hpp>
#include <corvel/app/git_watch.hpp>

#include <corvel/base/name_table.hpp>

#include "lib/command_table.hpp"

namespace corvel::app {

namespace {

using nlohmann::ordered_json;

// The result type picks the reply at compile time: nothing gives null, an optional text gives the
// text or null, a list gives an array and anything else one converted value. Branches not chosen
// are not instantiated, which lets results without a value share this template.
template <typename T>
InvokeReply reply_of(const GitResult<T>& r) {
  if (!r) return error_reply(r.error());
  if constexpr (std::is_void_v<T>) {
    return ok_reply(nullptr);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // Null here is a success without content, as when git_show_head finds no such file in HEAD; an
    // error has already been answered above.
    return ok_reply(*r ? ordered_json(**r) : ordered_json(nullptr));
  } else if constexpr (requires { r->begin(); }) {
    ordered_json arr = ordered_json::array();
    for (const auto& x : *r) arr.push_back(to_json(x));
    return ok_reply(arr);
  } else {
    return ok_reply(to_json(*r));
  }
}

// The handlers of the commands that take a repository path: the path is read first.
template <InvokeReply (*Body)(const Call&, const std::string&)>
InvokeReply with_path(const Call& c) {
  CORVEL_ARG(path, c.a.text("path"));
  // Body is a template argument, not a captured value, so each use is a plain function that takes
  // just the call, the same shape as clone_repo, and both kinds fit one table.
  return Body(c, *path);
}

template <auto Op>
InvokeReply path_only(const Call&, const std::string& p) {
  // Op is the git function itself: with_path<path_only<git_branches>> reads the path, calls
  // git_branches with it and turns the list into an array. A new command that needs only a path
  // needs no handler of its own.
  return reply_of(Op(p));
}

template <auto Op>
InvokeReply path_and_files(const Call& c, const std::string& p) {
  CORVEL_ARG(files, c.a.text_list("files"));
  // An empty list is not refused here; with_file_args does that for stage, unstage and discard.
  return reply_of(Op(p, *files));
}

template <auto Op>
InvokeReply path_and_message(const Call& c, const std::string& p) {
  CORVEL_ARG(message, c.a.text("message"));
  // Serves both commit commands. A blank message passes through here and is refused by
  // commit_message, before git changes anything.
  return reply_of(Op(p, *message));
}

InvokeReply status(const Call&, const std::string& p) {
  // The status is converted directly because it does not come as a GitResult, so this handler has
  // no error branch of its own.
  return ok_reply(to_json(shared_repo_status(p)));
}
InvokeReply is_repo(const Call&, const std::string& p) {
  // A path outside any repository is an ordinary answer here, false, and null in repo_root below,
  // whereas commands such as git_branches answer it with an error. Both handlers are run inline,
  // so work added to them would hold up the thread that answers.
  return ok_reply(find_repo_root(p).has_value());
}
InvokeReply repo_root(const Call&, const std::string& p) {
  auto root = find_repo_root(p);
  return ok_reply(root ? ordered_json(root->string()) : ordered_json(nullptr));
}
InvokeReply watch(const Call& c, const std::string& p) {
  // git_watch needs the application state besides the path, so it cannot go through path_only as
  // git_unwatch does.
  return reply_of(git_watch(c.state.app, p));
}
InvokeReply checkout(const Call& c, const std::string& p) {
  CORVEL_ARG(branch, c.a.text("branch"));
  return reply_of(git_checkout(p, *branch));
}
InvokeReply show_head(const Call& c, const std::string& p) {
  CORVEL_ARG(file, c.a.text("file"));
  return reply_of(git_show_head(p, *file));
}
InvokeReply worktree_prepare(const Call& c, const std::string& p) {
  CORVEL_ARG(ws, c.a.opt_text("workspacePath"));
  CORVEL_ARG(existing, c.a.opt_text("existingBranch"));
  CORVEL_ARG(fresh, c.a.opt_text("newBranch"));
  // The three optional texts are handed on as they came; no combination of them is checked at this
  // level.
  return reply_of(git_worktree_prepare(p, *ws, *existing, *fresh));
}
// There is no "path" argument for a repository that does not exist yet, so this handler and the
// next take the call directly instead of going through with_path.
InvokeReply clone_repo(const Call& c) {
  CORVEL_ARG(url, c.a.text("repoUrl"));
  CORVEL_ARG(parent, c.a.text("destinationParent"));
  // The folder name may be left out because git_clone_repo can derive it from the address. A new
  // repository has no address, so the next handler reads it as required text.
  CORVEL_ARG(name, c.a.opt_text("directoryName"));
  return reply_of(git_clone_repo(*url, *parent, *name));
}
InvokeReply create_private_repo(const Call& c) {
  CORVEL_ARG(parent, c.a.text("destinationParent"));
  CORVEL_ARG(name, c.a.text("directoryName"));
  return reply_of(git_create_private_repo(*parent, *name));
}

// The source-control vocabulary, one row a command. Everything that runs git runs on the
// pool, one repository's commands one at a time in call order, and a clone beside everything
// else; the repository lookups (a few stats up the path) answer at once.
constexpr core::NameTable kGitCommands{std::array{
    CommandRow{"git_status", with_path<status>, kPool | kJoins, Lane::Repo},
    CommandRow{"git_is_repo", with_path<is_repo>, kInline},
    CommandRow{"git_repo_root", with_path<repo_root>, kInline},
    CommandRow{"git_clone_repo", clone_repo, kPool},
    CommandRow{"git_create_private_repo", create_private_repo, kPool, Lane::NewRepo},
    CommandRow{"git_watch", with_path<watch>, kPool, Lane::Watch},
    CommandRow{"git_unwatch", with_path<path_only<git_unwatch>>, kPool, Lane::Watch},
    CommandRow{"git_branches", with_path<path_only<git_branches>>, kPool | kJoins, Lane::Repo},
    CommandRow{"git_checkout", with_path<checkout>, kPool, Lane::Repo},
    CommandRow{"git_commit_all", with_path<path_and_message<git_commit_all>>, kPool, Lane::Repo},
    CommandRow{"git_changes", with_path<path_only<git_changes>>, kPool | kJoins, Lane::Repo},
    CommandRow{"git_stage", with_path<path_and_files<git_stage>>, kPool, Lane::Repo},
    CommandRow{"git_stage_all", with_path<path_only<git_stage_all>>, kPool, Lane::Repo},
    CommandRow{"git_unstage", with_path<path_and_files<git_unstage>>, kPool, Lane::Repo},
    CommandRow{"git_unstage_all", with_path<path_only<git_unstage_all>>, kPool, Lane::Repo},
    CommandRow{"git_discard", with_path<path_and_files<git_discard>>, kPool, Lane::Repo},
    CommandRow{"git_commit_staged", with_path<path_and_message<git_commit_staged>>, kPool, Lane::Repo},
    CommandRow{"git_show_head", with_path<show_head>, kPool | kJoins, Lane::Repo},
    CommandRow{"git_pull_ff", with_path<path_only<git_pull_ff>>, kPool, Lane::Repo},
    CommandRow{"git_push", with_path<path_only<git_push>>, kPool, Lane::Repo},
    CommandRow{"git_worktrees", with_path<path_only<git_worktrees>>, kPool | kJoins, Lane::Repo},
    CommandRow{"git_worktree_prepare", with_path<worktree_prepare>, kPool, Lane::Repo},
    CommandRow{"git_worktree_remove", with_path<path_only<git_worktree_remove>>, kPool, Lane::Repo},
}};

#undef CORVEL_ARG

}  // namespace

// The rows live in a constexpr table that lasts as long as the program, so the caller has nothing
// to free.
const CommandRow* find_git_command(std::string_view name) {
  return kGitCommands.find(name);
}

// The names come from the same table that find_git_command searches, so a row added there appears
// in both without a second list to maintain.
std::vector<std::string_view> git_command_names() {
  std::vector<std::string_view> names;
  for (const CommandRow& r : kGitCommands.rows()) names.push_back(r.name);
  return names;
}

}  // namespace corvel::app
