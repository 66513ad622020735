/*
 * Callers hand over text paths and get back plain value structs, with failures carried as text
 * inside GitResult. The layers are kept apart: run_git yields captured text, the parse_ functions
 * take such text and touch no repository by signature, and path-based operations such as
 * git_changes and git_worktrees return typed records. The to_json overloads then turn those
 * records into values for the page. Operations take the path again on each call, so no handle or
 * session has to be opened first.
 */
#pragma once

// Source control through the `git` executable: the runner, repository lookup and status,
// changes and commits, branches, worktrees, clone and new repositories. Every operation
// runs git to completion on the calling thread; nothing is cached between calls. Errors are
// the user-facing sentences the page shows unchanged.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::app {

// The error side is plain text with no code, so callers can pass it on but cannot branch on a kind
// of failure. GitResult<void> is valid and means success without a value.
template <typename T>
using GitResult = std::expected<T, std::string>;

// The defaults describe no repository: no root, no branch, clean, 0 ahead and 0 behind. Equality
// covers all five fields, so going from ahead 2 to ahead 3 makes two statuses differ even when
// dirty stays the same.
struct GitStatus {
  std::optional<std::string> repo_root;
  std::optional<std::string> branch;
  bool dirty = false;
  // Plain counts, not optionals: 0 and 0 cannot tell a branch level with its upstream from one
  // that was never compared.
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  friend bool operator==(const GitStatus&, const GitStatus&) = default;
};

// Holds no exit status, so a failed run can be told from a good one only through the error side of
// GitResult. The suffixes avoid the stdout and stderr macros of <cstdio>.
struct GitOutput {
  std::string stdout_text;
  std::string stderr_text;
};

struct GitChange {
  std::string path;
  std::optional<std::string> orig_path;
  // Index and worktree states are separate because one file can have both: staged, then edited
  // again before the commit.
  std::optional<std::string> index_status;
  std::optional<std::string> worktree_status;
  friend bool operator==(const GitChange&, const GitChange&) = default;
};

struct GitBranch {
  std::string name;
  bool current = false;
  std::optional<std::string> upstream;
  friend bool operator==(const GitBranch&, const GitBranch&) = default;
};

struct RawWorktree {
  std::filesystem::path path;
  // Git reports no branch for a worktree with a detached HEAD, so test this before use.
  std::optional<std::string> branch;
  std::optional<std::string> head;
  bool primary = false;
  bool detached = false;
  bool bare = false;
};

struct GitWorktree {
  std::string path;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  // Has no counterpart in RawWorktree, whose fields come from the listing text; it has to be found
  // separately for each worktree.
  bool dirty = false;
  bool primary = false;
  bool detached = false;
  bool bare = false;
};

struct PreparedWorktree {
  std::string cwd;
  std::optional<std::string> branch;
  bool created = false;
  bool reused = false;
  std::string worktree_path;
  std::string repo_root;
};

struct ClonedRepo {
  std::string path;
  std::string repo_url;
};

struct CreatedRepo {
  std::string path;
};

// These return the value instead of filling a json reference, so they are not nlohmann's
// conversion hook: call them explicitly. ordered_json keeps keys in insertion order.
nlohmann::ordered_json to_json(const GitStatus& s);
nlohmann::ordered_json to_json(const GitOutput& o);
nlohmann::ordered_json to_json(const GitChange& c);
nlohmann::ordered_json to_json(const GitBranch& b);
nlohmann::ordered_json to_json(const GitWorktree& w);
nlohmann::ordered_json to_json(const PreparedWorktree& p);
nlohmann::ordered_json to_json(const ClonedRepo& r);
nlohmann::ordered_json to_json(const CreatedRepo& r);

inline constexpr std::string_view kNotAGitRepo = "not a git repo";

// Runner and status.
GitResult<GitOutput> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args);
std::optional<std::filesystem::path> find_repo_root(std::string_view path);
// In a linked worktree .git is a file that names the real folder, so root/.git cannot be assumed
// to be a directory.
std::optional<std::filesystem::path> resolve_git_dir(const std::filesystem::path& root);
bool has_changes(const std::filesystem::path& folder);
// Returns a bare GitStatus, so unlike git_changes it has no way to report an error to the caller.
GitStatus repo_status(std::string_view path);
// The branch as HEAD's text names it (see repo_status), or none.
std::optional<std::string> branch_from_head(std::string_view head_text);

// Changes, staging and commits.
std::vector<GitChange> parse_status_z(std::string_view out);
GitResult<std::vector<GitChange>> git_changes(std::string_view path);
GitResult<GitOutput> git_stage(std::string_view path, const std::vector<std::string>& files);
GitResult<GitOutput> git_stage_all(std::string_view path);
GitResult<GitOutput> git_unstage(std::string_view path, const std::vector<std::string>& files);
GitResult<GitOutput> git_unstage_all(std::string_view path);
GitResult<GitOutput> git_discard(std::string_view path, const std::vector<std::string>& files);
GitResult<GitOutput> git_commit_all(std::string_view path, std::string_view message);
GitResult<GitOutput> git_commit_staged(std::string_view path, std::string_view message);
GitResult<GitOutput> git_pull_ff(std::string_view path);
GitResult<GitOutput> git_push(std::string_view path);
// Two layers to check: an error, then success without text. An empty string is a third outcome,
// distinct from none.
GitResult<std::optional<std::string>> git_show_head(std::string_view path, std::string_view file);

// Branches.
std::vector<GitBranch> parse_branches(std::string_view out);
GitResult<void> validate_branch_name(std::string_view name);
GitResult<std::vector<GitBranch>> git_branches(std::string_view path);
GitResult<void> git_checkout(std::string_view path, std::string_view branch);

// Worktrees.
std::string branch_slug(std::string_view branch);
std::vector<RawWorktree> parse_worktrees_z(std::string_view out);
GitResult<std::vector<RawWorktree>> list_worktrees(const std::filesystem::path& root);
GitResult<std::vector<GitWorktree>> git_worktrees(std::string_view path);
GitResult<PreparedWorktree> git_worktree_prepare(std::string_view path,
                                                 const std::optional<std::string>& workspace_path,
                                                 const std::optional<std::string>& existing_branch,
                                                 const std::optional<std::string>& new_branch);
GitResult<void> git_worktree_remove(std::string_view path);

// Clone and new repository.
bool is_repo_shorthand(std::string_view text);
GitResult<std::string> normalize_clone_url(std::string_view trimmed);
GitResult<std::string> validate_folder_name(std::string_view text);
// The folder name a clone of `url` (as passed to git) gets when none is given.
GitResult<std::string> infer_folder_name(std::string_view url);
GitResult<ClonedRepo> git_clone_repo(std::string_view repo_url, std::string_view destination_parent,
                                     const std::optional<std::string>& directory_name);
GitResult<CreatedRepo> git_create_private_repo(std::string_view destination_parent, std::string_view directory_name);

}  // namespace corvel::app
