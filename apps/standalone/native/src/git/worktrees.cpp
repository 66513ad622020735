// A repository's worktrees: listing, preparing a folder for a branch, removing.

#include <corvel/app/git.hpp>

#include <corvel/base/util.hpp>

#include <corvel/app/text.hpp>
#include "git/exec.hpp"

#include "git/text.hpp"

namespace corvel::app {

namespace fs = std::filesystem;

// Turns a branch name into one folder name part: "feature/ünit--x" becomes "feature-nit-x".
// Different branches can share a slug, as "a/b" and "a-b" do; add_worktree then refuses the second
// because the folder exists.
std::string branch_slug(std::string_view branch) {
  std::string slug;
  bool replaced = false;
  for (std::size_t i = 0; i < branch.size();) {
    unsigned char c = static_cast<unsigned char>(branch[i]);
    std::size_t len = 1;
    if (c >= 0x80) {
      // One non-ASCII character (or one invalid byte run) is one replaced character.
      char32_t cp;
      std::size_t bad = 0;
      len = core::decode_utf8_at(branch, i, cp, bad);
      // When nothing decodes, the length of the bad run is the step, so the loop moves past it.
      if (len == 0) len = bad;
    }
    bool keep = c < 0x80 &&
                ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_');
    if (keep) {
      slug += static_cast<char>(c);
      replaced = false;
    } else if (!replaced) {
      // A run of replaced characters gives a single dash. A dash in the name is itself replaced,
      // so "--" shrinks as well.
      slug += '-';
      replaced = true;
    }
    i += len;
  }
  // Leading dots would make a hidden folder or "..", so both ends are stripped: "../x" becomes
  // "..-x" and then "x". A name with nothing left falls back to "branch".
  std::size_t b = slug.find_first_not_of("-.");
  if (b == std::string::npos) return "branch";
  std::size_t e = slug.find_last_not_of("-.");
  slug = slug.substr(b, e - b + 1);
  // The slug is plain ASCII by now, so cutting at 80 bytes cannot split a character.
  if (slug.size() > 80) slug.resize(80);
  return slug;
}

// Reads NUL-ended fields, where an empty field closes a record. "worktree /r", "HEAD 1a2b",
// "branch refs/heads/main" and an empty field give one record with path /r and branch main.
// Unknown fields are passed over.
std::vector<RawWorktree> parse_worktrees_z(std::string_view out) {
  std::vector<RawWorktree> list;
  std::optional<RawWorktree> open;
  auto close = [&] {
    if (open) list.push_back(std::move(*open));
    // A moved-from optional still holds a value; without the reset the next close would add a
    // hollow record.
    open.reset();
  };
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto end = out.find('\0', pos);
    // A last field without its NUL runs to the end of the output, and pos then lands past the end
    // and stops the loop.
    if (end == std::string_view::npos) end = out.size();
    // Each field as git wrote it: a folder may end in white space.
    std::string_view line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) {
      close();
    } else if (line.starts_with("worktree ")) {
      close();
      open = RawWorktree{};
      open->path = fs::path(std::string(line.substr(9)));
    } else if (!open) {
      continue;
    } else if (line.starts_with("HEAD ")) {
      open->head = git::lossy(line.substr(5));
    } else if (line.starts_with("branch ")) {
      std::string_view b = line.substr(7);
      if (b.starts_with("refs/heads/")) b.remove_prefix(11);
      open->branch = git::lossy(b);
    } else if (line == "bare") {
      open->bare = true;
    } else if (line == "detached") {
      open->detached = true;
    }
  }
  // Output that ends without an empty field still leaves a record open.
  close();
  // git lists the main worktree first, and git_worktree_remove relies on this mark to refuse it.
  if (!list.empty()) list.front().primary = true;
  return list;
}

GitResult<std::vector<RawWorktree>> list_worktrees(const fs::path& root) {
  auto r = git::run({git::in(root, {"worktree", "list", "--porcelain", "-z"})});
  if (!r) return std::unexpected("Failed to list git worktrees: " + r.error());
  if (!r->success) {
    std::string err = git::trimmed(r->err);
    return std::unexpected(err.empty() ? std::string("git worktree list failed") : err);
  }
  return parse_worktrees_z(r->out);
}

GitResult<std::vector<GitWorktree>> git_worktrees(std::string_view path) {
  auto root = find_repo_root(path);
  if (!root) return std::unexpected(std::string(kNotAGitRepo));
  auto list = list_worktrees(*root);
  if (!list) return std::unexpected(list.error());
  std::vector<GitWorktree> out;
  out.reserve(list->size());
  for (auto& w : *list) {
    // A bare entry has no working tree to compare, so no status is run for it; the others cost one
    // git run each.
    out.push_back(GitWorktree{path_text(w.path), w.branch, w.head, !w.bare && has_changes(w.path), w.primary,
                              w.detached, w.bare});
  }
  return out;
}

GitResult<void> git_worktree_remove(std::string_view path) {
  // A folder may end in a space; the text as given wins when it names something.
  fs::path given{std::string(path)};
  fs::path target =
      git::canonical_or_self(git::exists(given) ? given : fs::path(std::string(core::trim_unicode_whitespace(path))));
  auto root = find_repo_root(target.native());
  if (!root) return std::unexpected(std::string(kNotAGitRepo));
  auto list = list_worktrees(*root);
  if (!list) return std::unexpected(list.error());
  const RawWorktree* entry = nullptr;
  for (const auto& w : *list) {
    // Both sides are resolved, so a path through a link still matches. The whole path must be
    // equal: a folder inside a worktree finds a root above but no entry here.
    if (git::canonical_or_self(w.path) == target) {
      entry = &w;
      break;
    }
  }
  if (!entry) return std::unexpected(std::string("Path is not a registered git worktree."));
  if (entry->primary)
    return std::unexpected(std::string("The primary workspace folder cannot be removed as a worktree."));
  if (has_changes(entry->path)) {
    return std::unexpected(std::string("Worktree has uncommitted changes. Commit, stash, or clean it first."));
  }
  // Without --force git applies its own checks too and refuses, for example, a locked worktree.
  // The "--" keeps the path from being read as an option.
  auto r = git::run({git::in(*root, {"worktree", "remove", "--", entry->path.string()}), git::Access::Write});
  if (!r) return std::unexpected("Failed to start git worktree remove: " + r.error());
  if (!r->success) {
    std::string err = git::trimmed(r->err);
    return std::unexpected(err.empty() ? std::string("git worktree remove failed") : err);
  }
  return {};
}

namespace {

// Text of white space only counts as not given, which is what the choice in git_worktree_prepare
// rests on.
std::string trimmed_or_empty(const std::optional<std::string>& s) {
  return s ? std::string(core::trim_unicode_whitespace(*s)) : std::string();
}

// Makes the worktree folder beside the repository for branch `b`; `new_branch` asks git to
// create the branch at HEAD.
GitResult<PreparedWorktree> add_worktree(const fs::path& root, const std::string& b, bool new_branch) {
  // A repository at "/" has no folder beside it to put a worktree in.
  if (!root.has_relative_path()) return std::unexpected(std::string("Could not determine worktree parent folder."));
  fs::path parent = root.parent_path();
  std::string name = root.filename().native();
  if (name.empty() || !core::is_valid_utf8(name)) {
    return std::unexpected(std::string("Could not determine repository folder name."));
  }
  // Repository /src/app and branch feat/x give /src/app--feat-x.
  fs::path folder = parent / (name + "--" + branch_slug(b));
  if (git::exists(folder)) return std::unexpected("Worktree folder already exists: " + path_text(folder));
  std::vector<std::string> args{"worktree", "add"};
  if (new_branch) args.insert(args.end(), {"-b", b});
  args.push_back(folder.string());
  // Either "-b b folder HEAD", which starts a new branch at the current commit, or "folder b",
  // which checks out the existing one.
  args.push_back(new_branch ? "HEAD" : b);
  auto r = git::run({git::in(root, args), git::Access::Write});
  if (!r) return std::unexpected("Failed to start git worktree add: " + r.error());
  if (!r->success) {
    std::string err = git::trimmed(r->err);
    return std::unexpected(err.empty() ? "git worktree add failed for " + b : err);
  }
  // Resolved only now, because the folder did not exist before git made it.
  std::string cwd = path_text(git::canonical_or_self(folder));
  return PreparedWorktree{cwd, b, true, false, cwd, path_text(root)};
}

}  // namespace

// With no branch given, the folder itself is used as it is. An existing branch reuses the worktree
// that has it checked out, or gets a new one; a new branch always gets a new folder.
GitResult<PreparedWorktree> git_worktree_prepare(std::string_view path,
                                                 const std::optional<std::string>& workspace_path,
                                                 const std::optional<std::string>& existing_branch,
                                                 const std::optional<std::string>& new_branch) {
  std::string p(core::trim_unicode_whitespace(path));
  std::string e = trimmed_or_empty(existing_branch);
  std::string n = trimmed_or_empty(new_branch);

  if (e.empty() && n.empty()) {
    std::string cwd = path_text(git::canonical_or_self(fs::path(p)));
    GitStatus s = repo_status(cwd);
    // Outside a repository the status has no root, and repo_root becomes an empty string instead
    // of an error.
    return PreparedWorktree{cwd, s.branch, false, true, cwd, s.repo_root.value_or("")};
  }

  std::string ws = trimmed_or_empty(workspace_path);
  auto root = find_repo_root(ws.empty() ? p : ws);
  // A workspace that lies in no repository does not end the search; the path itself is tried next.
  if (!root) root = find_repo_root(p);
  if (!root) return std::unexpected(std::string(kNotAGitRepo));
  auto list = list_worktrees(*root);
  if (!list) return std::unexpected(list.error());

  if (!e.empty()) {
    if (!n.empty()) return std::unexpected(std::string("Choose an existing branch or enter a new branch, not both."));
    if (auto v = validate_branch_name(e); !v) return std::unexpected(v.error());
    for (const auto& w : *list) {
      // A detached or bare entry has no branch and so never equals the name.
      if (w.branch != e) continue;
      // git keeps a worktree whose folder was deleted until it is pruned; a terminal cannot
      // start in a folder that is gone.
      if (!git::is_dir(w.path)) {
        return std::unexpected("The worktree folder for " + e + " no longer exists: " + path_text(w.path) +
                               ". Remove it with git worktree prune.");
      }
      // git does not normally check out one branch in two worktrees, so the folder that has it is
      // handed back, even if it is the primary one.
      std::string cwd = path_text(w.path);
      return PreparedWorktree{cwd, e, false, true, cwd, path_text(*root)};
    }
    return add_worktree(*root, e, false);
  }

  if (auto v = validate_branch_name(n); !v) return std::unexpected(v.error());
  // The full ref name is checked exactly, so a tag called the same does not count. Success means
  // the branch exists, and that is the refusal here.
  auto show = git::run({git::in(*root, {"show-ref", "--verify", "--quiet", "refs/heads/" + n}), git::Access::Read});
  if (!show) return std::unexpected("Failed to check branch: " + show.error());
  if (show->success) return std::unexpected("Branch already exists: " + n);
  return add_worktree(*root, n, true);
}

}  // namespace corvel::app
