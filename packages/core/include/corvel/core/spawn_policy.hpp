#pragma once

// What a new shell is started with, decided before anything talks to the pseudo-terminal:
// the vetted shell path and its arguments, the rebuilt environment and the working folder.
// None of these choices fails or reports a correction; an unusable input is replaced.

#include <corvel/core/records.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::core {

// The 19 shell paths a session may run, compared byte for byte after canonicalisation.
inline constexpr std::string_view kAllowedShells[] = {
    "/bin/sh",
    "/bin/zsh",
    "/bin/bash",
    "/bin/dash",
    "/usr/bin/sh",
    "/usr/bin/zsh",
    "/usr/bin/bash",
    "/usr/bin/dash",
    "/usr/bin/fish",
    "/usr/local/bin/nu",
    "/usr/local/bin/zsh",
    "/usr/local/bin/bash",
    "/usr/local/bin/fish",
    "/usr/local/bin/pwsh",
    "/opt/homebrew/bin/nu",
    "/opt/homebrew/bin/zsh",
    "/opt/homebrew/bin/bash",
    "/opt/homebrew/bin/fish",
    "/opt/homebrew/bin/pwsh",
};
inline constexpr std::string_view kFallbackShell = "/bin/zsh";

// Everything the child is started with: `args` begins with the shell's full path, `env`
// holds "NAME=value" entries in name order.
struct SpawnPlan {
  std::string shell;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
};

// The plan for `opts`, read against this process's environment and file system.
SpawnPlan plan_spawn(const SpawnOpts& opts);

// The steps of the plan, each usable on its own.
std::string choose_shell(const std::optional<std::string>& requested);
std::vector<std::string> shell_args(const std::string& shell);
// This process's environment with the search path, terminal variables, the caller's pairs
// (refused names skipped), the shell-integration variables and `shell` as SHELL.
std::map<std::string, std::string> child_environment(const SpawnOpts& opts, const std::string& shell);
std::string choose_cwd(const std::string& requested);
void push_path_entry(std::vector<std::string>& list, const std::string& entry);
bool is_refused_env_name(std::string_view name);

}  // namespace corvel::core
