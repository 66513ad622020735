#pragma once

// The `shell_integration_dir` command: the folder of the shell-integration scripts among
// the application's resources, found by the same lookup the terminal plugin uses for every
// spawn. The page asks once at start and spawns without a folder when it fails.

#include <corvel/app/app_state.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace corvel::app {

inline constexpr std::string_view kShellIntegrationMissing = "Could not locate Osmira shell integration scripts";

std::expected<std::string, std::string> shell_integration_dir(const AppHandle& app);

}  // namespace corvel::app
