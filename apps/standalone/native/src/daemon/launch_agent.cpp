// The launch agent as the system knows it, and the daemon status record around the probe.

#include <corvel/app/daemon_diag.hpp>

#include <corvel/app/proc.hpp>

#include <corvel/base/util.hpp>
#include <corvel/protocol/socket.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace corvel::app {
namespace {

using namespace std::chrono_literals;

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

nlohmann::ordered_json to_json(const LaunchAgentStatus& s) {
  nlohmann::ordered_json j;
  j["label"] = s.label;
  j["plist_path"] = s.plist_path;
  j["exists"] = s.exists;
  j["loaded"] = s.loaded ? nlohmann::ordered_json(*s.loaded) : nlohmann::ordered_json(nullptr);
  j["error"] = opt(s.error);
  return j;
}

nlohmann::ordered_json to_json(const RevealResult& r) {
  nlohmann::ordered_json j;
  j["path"] = r.path;
  j["revealed"] = r.revealed;
  j["error"] = opt(r.error);
  return j;
}

std::string launch_agent_plist_path() {
  const char* home = std::getenv("HOME");
  std::string folder = home && home[0] != '\0' ? home : "~";
  return (std::filesystem::path(folder) / "Library" / "LaunchAgents" / (std::string(kLaunchAgentLabel) + ".plist"))
      .string();
}

LaunchAgentStatus launch_agent_status(const DiagPrograms& programs) {
  LaunchAgentStatus s;
  const std::string plist = launch_agent_plist_path();
  s.plist_path = core::utf8_lossy(plist);
  struct stat st {};
  s.exists = ::stat(plist.c_str(), &st) == 0 && S_ISREG(st.st_mode);

  auto id = proc::run_with_timeout(proc::Command(programs.id, {"-u"}), 500ms);
  if (!id.success) {
    s.error = proc::trimmed_or(id.stderr_text, "could not determine user id for launchctl");
    return s;
  }
  const std::string target = "gui/" + id.stdout_text + "/" + std::string(kLaunchAgentLabel);
  auto lc = proc::run_with_timeout(proc::Command(programs.launchctl, {"print", target}), 800ms);
  if (lc.timed_out) {
    s.error = "launchctl timed out";
  } else if (lc.error) {
    // Where there is no launchctl (Linux) this is its failed start: undetermined, not false.
    s.error = *lc.error;
  } else if (lc.success) {
    s.loaded = true;
  } else {
    s.loaded = false;
    s.error = non_empty(lc.stderr_text);
  }
  return s;
}

RevealResult daemon_reveal_launch_agent_path(const DiagPrograms& programs) {
  RevealResult r;
  const std::filesystem::path plist = launch_agent_plist_path();
  r.path = core::utf8_lossy(plist.string());
  // The desktop opener cannot select a file in its folder; it opens the folder, whether or
  // not the file is there.
  std::filesystem::path target = plist.has_parent_path() ? plist.parent_path() : plist;
  auto out = proc::run_with_timeout(proc::Command(programs.opener, {target.string()}), 1s);
  if (out.timed_out) {
    r.error = "open timed out";
  } else if (out.error) {
    r.error = *out.error;
  } else if (out.success) {
    r.revealed = true;
  } else {
    r.error = proc::trimmed_or(out.stderr_text, "open failed");
  }
  return r;
}

nlohmann::ordered_json daemon_status_detail(const DiagPrograms& programs) {
  // The same resolver the terminal plugin uses, so the probe asks the daemon it would reach.
  auto probe = probe_daemon(protocol::app_socket_path());
  auto agent = launch_agent_status(programs);
  nlohmann::ordered_json j;
  j["platform"] = "macos";
  j["daemon"] = to_json(probe);
  j["launch_agent"] = to_json(agent);
  return j;
}

}  // namespace corvel::app
