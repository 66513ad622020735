#pragma once

// The process plugin ("process"): restart starts the installed executable again and ends
// this process. The installed path is taken once at start-up: after an update has swapped
// the install folder, /proc/self/exe still names the replaced file, while the installed
// path names the new one.

#include <corvel/shell/host.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvel::shell {

// The running program's installed path and its arguments (without argv[0]), read once.
struct InstalledProgram {
  std::filesystem::path executable;
  std::vector<std::string> args;
  static InstalledProgram current();
};

// The variable that tells a restarted program which process it replaces: it waits for that
// one to end before it claims the application's single instance (else it would hand over to
// the ending one and exit with it).
inline constexpr const char* kRestartOfEnv = "CORVEL_RESTART_OF";

// Starts `program` detached. The error is why it could not start.
std::expected<void, std::string> start_program(const InstalledProgram& program);

// `exit_process` ends the process once the new one is started (std::exit in the
// application; tests observe it instead).
PluginSpec process_plugin_spec(InstalledProgram program, std::function<void(int)> exit_process);

}  // namespace corvel::shell
