#include "git/exec.hpp"

#include <corvel/app/proc.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace corvel::app::git {

std::vector<std::string> in(const std::filesystem::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", folder.string()});
  return args;
}

namespace {

constexpr std::string_view kNoMonitor = "core.fsmonitor=false";

// Configuration entries for this child given through the environment: a driver's name may
// hold any character but a newline, and only these variables carry it unaltered. Entries
// the application's own environment already gives come first and stay.
void add_config(proc::Command& cmd, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::size_t base = 0;
  if (const char* n = std::getenv("GIT_CONFIG_COUNT")) {
    auto [p, ec] = std::from_chars(n, n + std::strlen(n), base);
    if (ec != std::errc() || *p != '\0') base = 0;
  }
  std::size_t i = base;
  for (const auto& [key, value] : entries) {
    cmd.set_env("GIT_CONFIG_KEY_" + std::to_string(i), key);
    cmd.set_env("GIT_CONFIG_VALUE_" + std::to_string(i), value);
    ++i;
  }
  cmd.set_env("GIT_CONFIG_COUNT", std::to_string(i));
}

}  // namespace

std::vector<std::string> repo_filter_drivers(const std::filesystem::path& root) {
  auto r = run({in(root, {"config", "--show-scope", "--null", "--get-regexp", "^filter\\."})});
  std::vector<std::string> names;
  if (!r || !r->success) return names;
  // Pairs of "scope\0key\nvalue\0"; a key is filter.<name>.<variable>.
  std::string_view rest = r->out;
  while (!rest.empty()) {
    auto z1 = rest.find('\0');
    if (z1 == std::string_view::npos) break;
    std::string_view scope = rest.substr(0, z1);
    auto z2 = rest.find('\0', z1 + 1);
    std::string_view entry = rest.substr(z1 + 1, z2 == std::string_view::npos ? std::string_view::npos : z2 - z1 - 1);
    rest = z2 == std::string_view::npos ? std::string_view{} : rest.substr(z2 + 1);
    if (scope != "local" && scope != "worktree") continue;
    std::string_view key = entry.substr(0, entry.find('\n'));
    if (!key.starts_with("filter.")) continue;
    key.remove_prefix(7);
    auto dot = key.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    std::string name(key.substr(0, dot));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::expected<Exit, std::string> run(const GitCall& call) {
  // The shared spawning core gives every git child a session of its own, /dev/null as
  // standard input and both pipes drained together; git runs without a limit.
  std::vector<std::string> args = call.args;
  if (call.access == Access::Read) args.insert(args.begin(), {"-c", std::string(kNoMonitor)});
  proc::Command cmd("git", std::move(args));
  cmd.set_env("GIT_LITERAL_PATHSPECS", "1");
  if (call.access == Access::Read) cmd.set_env("GIT_OPTIONAL_LOCKS", "0");
  if (call.no_prompt) cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  if (call.without_repo_filters) {
    // An empty command is no filter at all; "required" would make git refuse the file
    // instead of reading it as it is.
    std::vector<std::pair<std::string, std::string>> off;
    for (const auto& name : repo_filter_drivers(*call.without_repo_filters)) {
      for (const char* var : {".clean", ".smudge", ".process"}) off.emplace_back("filter." + name + var, "");
      off.emplace_back("filter." + name + ".required", "false");
    }
    if (!off.empty()) add_config(cmd, off);
  }
  proc::RunOptions options;
  options.max_stdout = call.max_stdout;
  proc::RawOutput r = proc::run(cmd, options);
  if (r.error) return std::unexpected(std::move(*r.error));
  return Exit{r.success() && !r.output_cut, std::move(r.stdout_bytes), std::move(r.stderr_bytes), r.output_cut};
}

}  // namespace corvel::app::git
