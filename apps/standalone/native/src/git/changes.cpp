// The changed files of a repository, staging, discarding, commits, pull and push.

#include <corvel/app/git.hpp>

#include <corvel/app/fs.hpp>

#include <corvel/base/util.hpp>

#include "git/exec.hpp"
#include "git/text.hpp"

namespace corvel::app {

namespace stdfs = std::filesystem;

namespace {

GitResult<stdfs::path> root_of(std::string_view path) {
  auto root = find_repo_root(path);
  if (!root) return std::unexpected(std::string(kNotAGitRepo));
  return *root;
}

// {"add"} with a.txt becomes add -- a.txt. The "--" keeps a file whose name starts with a dash
// from being read as an option, and an empty list is an error, so no command runs without its
// paths.
GitResult<std::vector<std::string>> with_file_args(std::vector<std::string> base,
                                                   const std::vector<std::string>& files) {
  if (files.empty()) return std::unexpected(std::string("No files given."));
  base.emplace_back("--");
  base.insert(base.end(), files.begin(), files.end());
  return base;
}

// A space means this column has no change and gives no value. Any other letter is passed on as
// text, "?" for untracked files included.
std::optional<std::string> status_letter(char c) {
  if (c == ' ') return std::nullopt;
  return git::lossy(std::string_view(&c, 1));
}

GitResult<std::string> commit_message(std::string_view message) {
  std::string m(core::trim_unicode_whitespace(message));
  if (m.empty()) return std::unexpected(std::string("Enter a commit message."));
  return m;
}

GitResult<GitOutput> run_in_repo(std::string_view path, const std::vector<std::string>& args) {
  auto root = root_of(path);
  if (!root) return std::unexpected(root.error());
  return run_git(*root, args);
}

GitResult<GitOutput> run_with_files(std::string_view path, std::vector<std::string> base,
                                    const std::vector<std::string>& files) {
  // The repository is looked up before the list is checked, so a path outside any repository is
  // reported first, even when no files were given.
  auto root = root_of(path);
  if (!root) return std::unexpected(root.error());
  auto args = with_file_args(std::move(base), files);
  if (!args) return std::unexpected(args.error());
  return run_git(*root, *args);
}

}  // namespace

// A record is two status letters, a space and the path. "R  new.txt" followed by "old.txt" gives
// path new.txt, source old.txt, index status R and no working-tree status.
std::vector<GitChange> parse_status_z(std::string_view out) {
  std::vector<GitChange> changes;
  std::size_t pos = 0;
  // The next non-empty NUL-terminated piece, or none at the end.
  auto next_piece = [&]() -> std::optional<std::string_view> {
    while (pos < out.size()) {
      auto end = out.find('\0', pos);
      // A last piece without its NUL still counts; `pos` then moves past the end and the next call
      // returns none.
      if (end == std::string_view::npos) end = out.size();
      std::string_view piece = out.substr(pos, end - pos);
      pos = end + 1;
      if (!piece.empty()) return piece;
    }
    return std::nullopt;
  };
  while (auto piece = next_piece()) {
    // The shortest record has four bytes: two letters, a space and a one-character path. The check
    // also covers the reads at 0, 1 and 3 below.
    if (piece->size() < 4) continue;
    char x = (*piece)[0], y = (*piece)[1];
    GitChange c;
    c.path = git::lossy(piece->substr(3));
    // git follows a record with its source path whenever either column reads a rename or
    // copy; an intent-to-add rename shows in the working-tree column alone.
    if (x == 'R' || x == 'C' || y == 'R' || y == 'C') {
      // The source path must be taken here, or the loop would read it as a record of its own and
      // make status letters of its first two characters.
      if (auto orig = next_piece()) c.orig_path = git::lossy(*orig);
    }
    c.index_status = status_letter(x);
    c.worktree_status = status_letter(y);
    changes.push_back(std::move(c));
  }
  return changes;
}

GitResult<std::vector<GitChange>> git_changes(std::string_view path) {
  auto root = root_of(path);
  if (!root) return std::unexpected(root.error());
  // With -z git ends the paths with NUL and does not quote them, so names with spaces or line
  // breaks arrive unchanged. --untracked-files=all lists the files inside a new folder instead of
  // just the folder.
  auto r = git::run(
      {git::in(*root, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}), git::Access::Read, false, *root});
  if (!r) return std::unexpected(r.error());
  if (!r->success) return std::unexpected(git::lossy(r->err));
  return parse_status_z(r->out);
}

GitResult<GitOutput> git_stage(std::string_view path, const std::vector<std::string>& files) {
  return run_with_files(path, {"add"}, files);
}

GitResult<GitOutput> git_stage_all(std::string_view path) {
  return run_in_repo(path, {"add", "-A"});
}

GitResult<GitOutput> git_unstage(std::string_view path, const std::vector<std::string>& files) {
  auto root = root_of(path);
  if (!root) return std::unexpected(root.error());
  auto args = with_file_args({"restore", "--staged"}, files);
  if (!args) return std::unexpected(args.error());
  // Any failure of restore leads to the second command, whose result is then the answer; the first
  // error is not reported.
  if (auto r = run_git(*root, *args)) return r;
  // Without a commit there is nothing to restore from; taking the paths out of the index
  // is what unstaging means there.
  return run_git(*root, *with_file_args({"rm", "--cached", "-r", "-q"}, files));
}

GitResult<GitOutput> git_unstage_all(std::string_view path) {
  auto root = root_of(path);
  if (!root) return std::unexpected(root.error());
  // A reset without paths returns the whole index to HEAD and leaves the working files as they
  // are. If it fails, every path is taken out of the index instead, again without touching the
  // files.
  if (auto r = run_git(*root, {"reset", "-q"})) return r;
  return run_git(*root, {"rm", "--cached", "-r", "-q", "--", "."});
}

// restore --worktree takes the content from the index, so changes already staged survive and only
// unstaged edits are lost. Untracked files have nothing to be restored from, and git reports an
// error for them.
GitResult<GitOutput> git_discard(std::string_view path, const std::vector<std::string>& files) {
  return run_with_files(path, {"restore", "--worktree"}, files);
}

GitResult<GitOutput> git_commit_all(std::string_view path, std::string_view message) {
  // The message is checked before anything runs, so an empty one does not leave the index changed
  // by the add below.
  auto m = commit_message(message);
  if (!m) return std::unexpected(m.error());
  auto root = root_of(path);
  if (!root) return std::unexpected(root.error());
  // A failed add ends the call before the commit. If the commit fails instead, for example in a
  // hook, what add staged stays staged.
  if (auto add = run_git(*root, {"add", "-A"}); !add) return add;
  return run_git(*root, {"commit", "-m", *m});
}

GitResult<GitOutput> git_commit_staged(std::string_view path, std::string_view message) {
  auto m = commit_message(message);
  if (!m) return std::unexpected(m.error());
  auto root = root_of(path);
  if (!root) return std::unexpected(root.error());
  return run_git(*root, {"commit", "-m", *m});
}

GitResult<GitOutput> git_pull_ff(std::string_view path) {
  // With --ff-only a branch that has diverged from its upstream makes git fail instead of creating
  // a merge commit.
  return run_in_repo(path, {"pull", "--ff-only"});
}

GitResult<GitOutput> git_push(std::string_view path) {
  return run_in_repo(path, {"push"});
}

// There are three outcomes: the text, no value when git show fails, as it does for a file that
// HEAD does not have, and an error when there is no repository, the run fails or the file is too
// large.
GitResult<std::optional<std::string>> git_show_head(std::string_view path, std::string_view file) {
  auto root = root_of(path);
  if (!root) return std::unexpected(root.error());
  // The diff view asks for every changed file; a committed file the editor could not open
  // is refused in the editor's words, before all of it is held.
  git::GitCall call{git::in(*root, {"show", "HEAD:" + std::string(file)})};
  call.max_stdout = fs::kTextLimit;
  auto r = git::run(call);
  if (!r) return std::unexpected(r.error());
  // Tested before success, so a file over the limit is reported as too large and not taken for one
  // that is missing from HEAD.
  if (r->cut) return std::unexpected(std::string(fs::kTooLargeToEdit));
  if (!r->success) return std::optional<std::string>{};
  return std::optional<std::string>(git::lossy(r->out));
}

}  // namespace corvel::app
