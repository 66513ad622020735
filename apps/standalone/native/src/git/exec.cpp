#include "git/exec.hpp"

#include <corvel/app/proc.hpp>

namespace corvel::app::git {

std::vector<std::string> in(const std::filesystem::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", folder.string()});
  return args;
}

std::expected<Exit, std::string> run(const GitCall& call) {
  // The shared spawning core gives every git child a session of its own, /dev/null as
  // standard input and both pipes drained together; git runs without a limit.
  proc::Command cmd("git", call.args);
  cmd.set_env("GIT_LITERAL_PATHSPECS", "1");
  if (call.access == Access::Read) cmd.set_env("GIT_OPTIONAL_LOCKS", "0");
  if (call.no_prompt) cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  proc::RawOutput r = proc::run(cmd);
  if (r.error) return std::unexpected(std::move(*r.error));
  return Exit{r.success(), std::move(r.stdout_bytes), std::move(r.stderr_bytes)};
}

}  // namespace corvel::app::git
