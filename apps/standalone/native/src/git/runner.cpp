// Starting git for the module's operations, finding a repository from a path inside it,
// and the repository status the status bar and the watcher report.

#include <corvel/app/git.hpp>

#include <corvel/base/util.hpp>

#include "git/exec.hpp"
#include "git/text.hpp"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace corvel::app {

namespace fs = std::filesystem;

GitResult<GitOutput> run_git(const fs::path& folder, const std::vector<std::string>& args) {
  // Arbitrary arguments may change the repository, so the call counts as a write and keeps git's
  // normal locks and file-system monitor.
  auto r = git::run({git::in(folder, args), git::Access::Write, /*no_prompt=*/true});
  if (!r) return std::unexpected("Failed to start git " + git::join(args) + ": " + r.error());
  GitOutput out{git::trimmed(r->out), git::trimmed(r->err)};
  if (!r->success) {
    // git's own message is the best error text; the general one serves only when standard error
    // was blank.
    if (!out.stderr_text.empty()) return std::unexpected(std::move(out.stderr_text));
    return std::unexpected("git " + git::join(args) + " failed");
  }
  return out;
}

std::optional<fs::path> find_repo_root(std::string_view path) {
  fs::path start;
  if (!path.empty() && path.front() == '/') {
    start = fs::path(path);
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    start = path.empty() ? cwd : cwd / fs::path(path);
  }
  std::error_code ec;
  fs::path canon = fs::canonical(start, ec);
  // A path that does not resolve, such as a file not created yet, is still walked up as written,
  // so its repository can be found.
  fs::path candidate = ec ? start : canon;
  while (true) {
    struct stat st;
    // Any kind of entry counts: .git is a folder in a plain clone but a file in a linked worktree.
    if (::stat((candidate / ".git").c_str(), &st) == 0) return candidate;
    // "/" has no relative part, so the walk ends here after the top folder has been tested too.
    if (!candidate.has_relative_path()) return std::nullopt;
    fs::path parent = candidate.parent_path();
    if (parent == candidate) return std::nullopt;
    candidate = std::move(parent);
  }
}

std::optional<fs::path> resolve_git_dir(const fs::path& root) {
  fs::path dot_git = root / ".git";
  struct stat st;
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto text = git::read_small_file(dot_git);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("gitdir:")) continue;
    std::string dir(core::trim_unicode_whitespace(line.substr(7)));
    if (!dir.empty() && dir.front() == '/') return fs::path(dir);
    // A relative gitdir is meant from the folder that holds the .git file, not from the process's
    // current folder.
    return root / dir;
  }
  return std::nullopt;
}

bool has_changes(const fs::path& folder) {
  auto r = git::run({git::in(folder, {"status", "--porcelain"}), git::Access::Read, false, folder});
  // Porcelain output has a line for each changed or untracked path, so one byte is enough to call
  // the folder dirty.
  return r && !r->out.empty();
}

// "ref: refs/heads/main" gives "main"; a detached head "1a2b3c4d5e..." gives "HEAD@1a2b3c4". Text
// that is neither gives none.
std::optional<std::string> branch_from_head(std::string_view head_text) {
  std::string_view head = core::trim_unicode_whitespace(head_text);
  if (head.size() > 3 && head.starts_with("ref:")) {
    std::string_view ref = core::trim_unicode_whitespace(head.substr(4));
    if (ref.starts_with("refs/heads/")) ref.remove_prefix(11);
    return git::lossy(ref);
  }
  if (head.size() >= 7) {
    for (char c : head) {
      if (core::hex_digit_value(c) < 0) return std::nullopt;
    }
    return "HEAD@" + std::string(head.substr(0, 7));
  }
  return std::nullopt;
}

namespace {

std::uint32_t count_word(std::string_view w) {
  // from_chars takes no plus sign, so it is dropped first: "+3" gives 3, while "3x", an empty word
  // or an overflow gives 0.
  if (w.starts_with('+')) w.remove_prefix(1);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size() || w.empty()) return 0;
  return v;
}

}  // namespace

GitStatus repo_status(std::string_view path) {
  GitStatus s;
  auto root = find_repo_root(path);
  if (!root) return s;
  if (auto dir = resolve_git_dir(*root)) {
    if (auto head = git::read_small_file(*dir / "HEAD")) s.branch = branch_from_head(*head);
  }
  s.dirty = has_changes(*root);
  // The left side is the upstream, so "2 3" means 2 behind and 3 ahead. With no upstream git fails
  // and both counts keep their defaults.
  auto r = git::run({git::in(*root, {"rev-list", "--left-right", "--count", "@{u}...HEAD"})});
  if (r && r->success) {
    // The words are views into this string, so it has to stay alive while they are read.
    std::string counts = git::trimmed(r->out);
    auto words = git::split_ws(counts);
    if (words.size() > 0) s.behind = count_word(words[0]);
    if (words.size() > 1) s.ahead = count_word(words[1]);
  }
  s.repo_root = git::lossy(root->native());
  return s;
}

}  // namespace corvel::app
