#pragma once

// Where the shell-integration scripts (.zshrc, .bashrc, config.fish) live among the
// application's resources. The terminal plugin (which hands the folder to every shell it
// starts) and the application's `shell_integration_dir` command both ask here, so the two
// can never settle on different folders.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvel::core {

// Resource-relative folders tried in order: the packaged layout puts the scripts one level
// up from the resources ("_up_"), the build tree and plain installs beside them.
inline constexpr std::array<std::string_view, 2> kShellIntegrationCandidates = {"_up_/zdotdir", "zdotdir"};

// `dir`/.zshrc, .bashrc and config.fish are all regular files (symbolic links count by
// their target), checked in that order.
bool is_shell_integration_dir(const std::filesystem::path& dir);

// The first candidate under `resource_dir` that holds all three scripts, looked up afresh
// on every call; none when `resource_dir` is empty or no candidate is complete.
std::optional<std::filesystem::path> find_shell_integration_dir(const std::filesystem::path& resource_dir);

}  // namespace corvel::core
