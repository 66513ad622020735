#pragma once

// The daemon program around request handling: the socket path, the preflight that refuses
// to start beside a live daemon, the stale-socket rule, binding, and the serve loop with its
// idle stop and signal handling.

#include <corvel/daemon/registry.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel::daemon {

inline constexpr std::chrono::seconds kIdleLimit{8};
inline constexpr std::chrono::seconds kTickPeriod{1};
// Bounds connecting to, greeting and hearing from whatever holds the socket path.
inline constexpr std::chrono::milliseconds kPreflightLimit{2000};
inline constexpr const char* kPreflightClient = "corveld-preflight";
// How long a start waits for the start-up lock before it gives up with an error.
inline constexpr std::chrono::milliseconds kStartLockWait{5000};
// The start-up lock's file in the data folder, for socket folders that others may use.
inline constexpr const char* kStartLockName = "corveld-start.lock";
// The pause before accepting again after accepting failed for want of descriptors or memory.
inline constexpr std::chrono::milliseconds kAcceptRest{100};
// Heap arenas the allocator may use, for all the daemon's threads together.
inline constexpr int kMallocArenas = 8;

// An error with its outermost message and, for an operating-system failure, the cause.
struct ErrorReport {
  std::string message;
  std::optional<std::string> cause;

  // "Error: <message>" and, with a cause, an empty line, "Caused by:" and the cause
  // indented by four spaces.
  std::string to_string() const;
};

// The hello probe against whatever listens at `path`. Always an error: any answer means
// another daemon (or something else) owns the path.
ErrorReport preflight_probe(const std::string& path, int connected_fd);

// Prepares the socket and runs the serve loop until an orderly stop (success) or an error.
std::expected<void, ErrorReport> serve(const std::string& path, std::shared_ptr<DaemonRegistry> registry);

// The whole program: arguments after the program name in, exit status out.
int run_daemon(const std::vector<std::string>& args);

}  // namespace corvel::daemon
