/*
 * Looks up a list of commands on a fixed search path and runs each one found with --version,
 * giving a report that turns into JSON. A switch in the application state table decides first
 * whether anything is run. If it is on, each name goes through the path search, a time-limited run
 * and the reading of its first output line. A failure stays with its own command and does not stop
 * the others.
 */
#include <corvel/app/shell_health.hpp>

#include <corvel/app/proc.hpp>
#include <corvel/app/workspaces.hpp>

#include <corvel/base/util.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace corvel::app {
namespace {

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The text up to the first line break, without a carriage return before it, trimmed.
std::string first_line(std::string_view out) {
  auto nl = out.find('\n');
  // Without a line break, find gives npos and substr takes the whole text.
  std::string_view line = out.substr(0, nl);
  if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(core::trim_unicode_whitespace(line));
}

CommandHealth probe_one(const std::string& name, const HealthProbe& probe) {
  CommandHealth h{name, false, std::nullopt, std::nullopt, std::nullopt};
  auto exe = find_on_search_path(name, probe.search_path);
  if (!exe) {
    h.error = "not found on restricted PATH: cannot find binary path";
    return h;
  }
  h.visible = true;
  h.path = core::utf8_lossy(*exe);
  // Runs the very file that was found and reported. PATH is set as well, so that whatever the tool
  // itself looks up comes from the same restricted list.
  proc::Command cmd(*exe, {"--version"});
  cmd.set_env("PATH", probe.search_path);
  for (auto var : kHealthRemovedEnv) cmd.remove_env(std::string(var));
  auto out = proc::run_with_timeout(cmd, kVersionLimit);
  // Order matters: a timeout or a failed run is reported before any output is considered, and
  // output counts before the exit status. A tool that succeeds but whose first line is blank ends
  // with neither version nor error.
  if (out.timed_out) {
    h.error = "--version timed out";
  } else if (out.error) {
    h.error = *out.error;
  } else if (auto line = first_line(out.stdout_text); !line.empty()) {
    h.version = std::move(line);  // whatever the exit status: some tools exit 1 after printing it
  } else if (!out.success) {
    h.error = proc::trimmed_or(out.stderr_text, "--version exited unsuccessfully");
  }
  return h;
}

}  // namespace

nlohmann::ordered_json to_json(const ShellHealth& h) {
  nlohmann::ordered_json commands = nlohmann::ordered_json::array();
  for (const auto& c : h.commands) {
    nlohmann::ordered_json j;
    j["command"] = c.command;
    j["visible"] = c.visible;
    j["path"] = opt(c.path);
    j["version"] = opt(c.version);
    j["error"] = opt(c.error);
    commands.push_back(std::move(j));
  }
  nlohmann::ordered_json j;
  j["shell"] = h.shell;
  j["commands"] = std::move(commands);
  j["error"] = opt(h.error);
  return j;
}

std::optional<std::string> find_on_search_path(std::string_view name, std::string_view search_path) {
  // Takes one entry per pass: "/a::/b" tries /a, skips the empty entry, then tries /b. The first
  // match wins, as in a shell.
  while (true) {
    auto colon = search_path.find(':');
    std::string folder(search_path.substr(0, colon));
    // An empty entry would mean the working folder, which a fixed search path never means.
    if (!folder.empty()) {
      std::string candidate = folder + "/" + std::string(name);
      struct stat st {};
      // The regular file test is needed because folders usually carry the execute bit too and
      // would pass access alone.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

bool shell_health_enabled(Db& db) {
  auto value = app_state_get(db, kShellHealthKey);
  // Off unless plainly switched on: a failed read, a missing key and any other text, "TRUE"
  // included, all give false.
  return value && *value && (**value == "1" || **value == "true");
}

ShellHealth shell_command_health(Db& db, const HealthProbe& probe) {
  ShellHealth out{probe.search_path, {}, std::nullopt};
  if (!shell_health_enabled(db)) {
    // Every command is still listed, with the reason, so the report has the same shape as when the
    // checks run.
    for (const auto& name : probe.commands) {
      out.commands.push_back(CommandHealth{name, false, std::nullopt, std::nullopt, std::string(kShellHealthDisabled)});
    }
    out.error = std::string(kShellHealthDisabled);
    return out;
  }
  // One after the other: each run is bounded, and the database lock was let go above.
  for (const auto& name : probe.commands) out.commands.push_back(probe_one(name, probe));
  return out;
}

}  // namespace corvel::app
