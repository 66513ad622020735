#pragma once

// The opt-in health probe of the command-line tools the workspace leans on: is each found
// on a clean, fixed search path, and what version does it report.

#include <corvel/app/db.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::app {

inline constexpr std::string_view kShellHealthKey = "corvel:shell-health:enabled";
inline constexpr std::string_view kRestrictedSearchPath =
    "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin";
inline constexpr std::string_view kShellHealthDisabled = "shell health probe is disabled (opt-in required)";
inline constexpr std::chrono::milliseconds kVersionLimit{2000};
// Variables that would let the application's own environment reach into the tool.
inline constexpr std::string_view kHealthRemovedEnv[] = {"DYLD_INSERT_LIBRARIES", "DYLD_LIBRARY_PATH", "LD_PRELOAD",
                                                         "LD_LIBRARY_PATH", "NODE_OPTIONS"};

struct CommandHealth {
  std::string command;
  bool visible = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<std::string> error;
};

struct ShellHealth {
  std::string shell;
  std::vector<CommandHealth> commands;
  std::optional<std::string> error;
};

nlohmann::ordered_json to_json(const ShellHealth& h);

// What is probed; the defaults are the product's. Tests point the search path at stubs.
struct HealthProbe {
  std::string search_path{kRestrictedSearchPath};
  std::vector<std::string> commands = {"claude", "codex", "git", "node", "pnpm"};
};

// The first regular, executable `name` in the folders of `search_path`, in order.
std::optional<std::string> find_on_search_path(std::string_view name, std::string_view search_path);

// Exactly "1" or "true" under the opt-in key; anything else, or a database error, is off.
bool shell_health_enabled(Db& db);

ShellHealth shell_command_health(Db& db, const HealthProbe& probe = {});

}  // namespace corvel::app
