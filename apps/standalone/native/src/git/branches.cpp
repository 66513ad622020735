// Local branches, the branch-name check and checkout.

#include <corvel/app/git.hpp>

#include <corvel/base/util.hpp>

#include "git/exec.hpp"
#include "git/text.hpp"

namespace corvel::app {

// Each line holds name, current mark and upstream. "main", "*", "origin/main" becomes the current
// branch main with that upstream; an empty third field leaves `upstream` unset.
std::vector<GitBranch> parse_branches(std::string_view out_bytes) {
  std::string out = git::lossy(out_bytes);
  std::vector<GitBranch> branches;
  std::string_view rest = out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Fields are NUL-separated: a branch name may hold any printable character, "|" included.
    std::string_view parts[3];
    // The last field takes the rest of the line. Missing fields come out empty, so a line with
    // nothing but a name still gives a branch, neither current nor tracking anything.
    for (int i = 0; i < 3; ++i) {
      auto nul = i < 2 ? line.find('\0') : std::string_view::npos;
      parts[i] = line.substr(0, nul);
      line = nul == std::string_view::npos ? std::string_view{} : line.substr(nul + 1);
    }
    std::string_view name = core::trim_unicode_whitespace(parts[0]);
    if (name.empty()) continue;
    std::string_view upstream = core::trim_unicode_whitespace(parts[2]);
    GitBranch b;
    b.name = std::string(name);
    b.current = core::trim_unicode_whitespace(parts[1]) == "*";
    if (!upstream.empty()) b.upstream = std::string(upstream);
    branches.push_back(std::move(b));
  }
  return branches;
}

GitResult<void> validate_branch_name(std::string_view name) {
  // Outer spaces have to be refused here, because the comparison below is made with git's trimmed
  // output.
  if (name.empty() || core::trim_unicode_whitespace(name).size() != name.size()) {
    return std::unexpected(std::string("Enter a branch name without leading or trailing spaces."));
  }
  // git itself judges the name, so its rules are not repeated here. Success alone is not enough:
  // "@{-1}" may succeed and print "main", which differs from the input and is refused.
  auto r = git::run({{"check-ref-format", "--branch", std::string(name)}});
  if (!r) return std::unexpected("Failed to validate branch name: " + r.error());
  // "--branch" also expands "@{-N}" inside a repository; a name is valid only as it stands.
  if (!r->success || git::trimmed(r->out) != name)
    return std::unexpected(std::string("Enter a valid Git branch name."));
  return {};
}

GitResult<std::vector<GitBranch>> git_branches(std::string_view path) {
  auto root = find_repo_root(path);
  if (!root) return std::unexpected(std::string(kNotAGitRepo));
  // lstrip=2 keeps "feat" whole when a tag "feat" exists too (the short form says "heads/feat").
  auto r = git::run({git::in(*root, {"branch", "--format=%(refname:lstrip=2)%00%(HEAD)%00%(upstream:short)"})});
  // A missing result means the call itself failed and carries its own error; a result without
  // success means git ran and refused, and then its error output is the message.
  if (!r) return std::unexpected(r.error());
  if (!r->success) return std::unexpected(git::lossy(r->err));
  return parse_branches(r->out);
}

GitResult<void> git_checkout(std::string_view path, std::string_view branch) {
  auto root = find_repo_root(path);
  if (!root) return std::unexpected(std::string(kNotAGitRepo));
  // The name is checked before it becomes an argument, so an expression such as "@{-1}" is not
  // accepted for checkout either.
  if (auto v = validate_branch_name(branch); !v) return v;
  std::string b(branch);
  // The trailing "--" makes git read the name as a branch or revision. Without it, a name that
  // matches only a file would restore that file and discard its edits.
  auto r = git::run({git::in(*root, {"checkout", b, "--"}), git::Access::Write});
  if (!r) return std::unexpected(r.error());
  if (!r->success) {
    std::string err = git::trimmed(r->err);
    // git's own explanation, such as local changes that would be overwritten, is preferred; the
    // general text serves only when git printed nothing.
    if (!err.empty()) return std::unexpected(std::move(err));
    return std::unexpected("git checkout " + b + " failed");
  }
  return {};
}

}  // namespace corvel::app
