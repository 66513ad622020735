// JSON forms of the git records, keys in field order.

#include <corvel/app/git.hpp>

namespace corvel::app {

using nlohmann::ordered_json;

namespace {
// An absent text becomes null rather than a missing key, so a reader finds the same keys in a
// record whatever git reported.
ordered_json opt(const std::optional<std::string>& s) {
  return s ? ordered_json(*s) : ordered_json(nullptr);
}
}  // namespace

ordered_json to_json(const GitStatus& s) {
  // Each inner pair starts with a string, which makes the library build an object; ordered_json
  // keeps the keys in the order listed here.
  return {{"repo_root", opt(s.repo_root)},
          {"branch", opt(s.branch)},
          {"dirty", s.dirty},
          {"ahead", s.ahead},
          {"behind", s.behind}};
}
ordered_json to_json(const GitOutput& o) {
  // The keys leave out the _text ending of the fields, so they differ from the member names.
  return {{"stdout", o.stdout_text}, {"stderr", o.stderr_text}};
}
ordered_json to_json(const GitChange& c) {
  return {{"path", c.path},
          {"orig_path", opt(c.orig_path)},
          {"index_status", opt(c.index_status)},
          {"worktree_status", opt(c.worktree_status)}};
}
ordered_json to_json(const GitBranch& b) {
  return {{"name", b.name}, {"current", b.current}, {"upstream", opt(b.upstream)}};
}
ordered_json to_json(const GitWorktree& w) {
  return {{"path", w.path},       {"branch", opt(w.branch)}, {"head", opt(w.head)}, {"dirty", w.dirty},
          {"primary", w.primary}, {"detached", w.detached},  {"bare", w.bare}};
}
ordered_json to_json(const PreparedWorktree& p) {
  return {{"cwd", p.cwd},       {"branch", opt(p.branch)},          {"created", p.created},
          {"reused", p.reused}, {"worktree_path", p.worktree_path}, {"repo_root", p.repo_root}};
}
ordered_json to_json(const ClonedRepo& r) {
  return {{"path", r.path}, {"repo_url", r.repo_url}};
}
ordered_json to_json(const CreatedRepo& r) {
  // Even for one key both pairs of braces are needed: {"path", x} alone would give an array of two
  // strings.
  return {{"path", r.path}};
}

}  // namespace corvel::app
