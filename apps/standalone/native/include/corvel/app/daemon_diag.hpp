#pragma once

// Diagnostics of the session daemon from the application side: one Hello on the socket path
// the application would use, and what the system knows of the daemon's launch agent. Every
// failure is carried in the records; nothing here starts the daemon or writes the agent.
//
// Linux has no launchd: "launchctl" is simply absent, and its failed start is reported as
// the undetermined state ("loaded" null) rather than replaced by another service manager.

#include <nlohmann/json.hpp>

#include <corvel/protocol/messages.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::app {

inline constexpr std::string_view kLaunchAgentLabel = "com.tarvo.corveld";
inline constexpr std::string_view kProbeClientName = "corvel-standalone";
inline constexpr std::uint64_t kProbeRequestId = 1;
// Each read and write on the probe's socket.
inline constexpr std::chrono::milliseconds kProbeIoTimeout{500};
// Event frames the daemon broadcasts to every connection are skipped until the reply, for
// at most this long in all.
inline constexpr std::chrono::milliseconds kProbeReplyBudget{1000};

struct DaemonProbe {
  bool available = false;
  std::string socket_path;
  std::optional<std::uint32_t> daemon_pid;
  std::optional<std::uint16_t> protocol_version;
  std::optional<std::string> error;
};

struct LaunchAgentStatus {
  std::string label{kLaunchAgentLabel};
  std::string plist_path;
  bool exists = false;
  std::optional<bool> loaded;
  std::optional<std::string> error;
};

struct RevealResult {
  std::string path;
  bool revealed = false;
  std::optional<std::string> error;
};

// The programs the diagnostics start. Absolute paths are used as they are; a bare name is
// found on the application's PATH.
struct DiagPrograms {
  std::string id = "/usr/bin/id";
  std::string launchctl = "/bin/launchctl";
  std::string opener = "xdg-open";
};

nlohmann::ordered_json to_json(const DaemonProbe& p);
nlohmann::ordered_json to_json(const LaunchAgentStatus& s);
nlohmann::ordered_json to_json(const RevealResult& r);

// Accepts the Hello reply to request 1, or gives the text that explains what came instead.
std::expected<protocol::reply::Hello, std::string> check_daemon_reply(const protocol::ServerFrame& frame);

DaemonProbe probe_daemon(const std::string& socket_path);

// <home>/Library/LaunchAgents/com.tarvo.corveld.plist, with "~" for a missing HOME.
std::string launch_agent_plist_path();
LaunchAgentStatus launch_agent_status(const DiagPrograms& programs = {});

// {"platform", "daemon", "launch_agent"} for the application's own socket path.
nlohmann::ordered_json daemon_status_detail(const DiagPrograms& programs = {});
// Opens the folder that holds the property list (Linux reveals a file by its folder).
RevealResult daemon_reveal_launch_agent_path(const DiagPrograms& programs = {});

}  // namespace corvel::app
