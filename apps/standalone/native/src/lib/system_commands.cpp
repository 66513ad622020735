#include "lib/system_commands.hpp"

#include <corvel/app/daemon_diag.hpp>
#include <corvel/app/permissions.hpp>
#include <corvel/app/ports.hpp>
#include <corvel/app/shell_health.hpp>

#include <corvel/core/name_table.hpp>

namespace corvel::app {
namespace {

using nlohmann::ordered_json;

enum class SystemCommand {
  PermissionStatus,
  RequestAccessibility,
  OpenPrivacySettings,
  ShellCommandHealth,
  DaemonStatusDetail,
  RevealLaunchAgent,
  DevPortsList,
  DevPortKill,
};

struct Named {
  std::string_view name;
  SystemCommand cmd;
};

// The system, diagnostics and ports vocabulary, one row a command.
constexpr core::NameTable kSystemCommands{std::array{
    Named{"macos_permission_status", SystemCommand::PermissionStatus},
    Named{"macos_request_accessibility_permission", SystemCommand::RequestAccessibility},
    Named{"macos_open_privacy_settings", SystemCommand::OpenPrivacySettings},
    Named{"shell_command_health", SystemCommand::ShellCommandHealth},
    Named{"daemon_status_detail", SystemCommand::DaemonStatusDetail},
    Named{"daemon_reveal_launch_agent_path", SystemCommand::RevealLaunchAgent},
    Named{"dev_ports_list", SystemCommand::DevPortsList},
    Named{"dev_port_kill", SystemCommand::DevPortKill},
}};

InvokeReply reply_of(const std::expected<void, std::string>& r) {
  return r ? ok_reply(nullptr) : error_reply(r.error());
}

#define CORVEL_ARG(var, expr) \
  auto var = (expr);          \
  if (!var) return error_reply(var.error());

InvokeReply run(SystemCommand c, std::string_view name, AppState& state, const InvokeArgs& args) {
  ArgReader a(name, args);
  switch (c) {
    case SystemCommand::PermissionStatus:
      return ok_reply(to_json(macos_permission_status()));
    case SystemCommand::RequestAccessibility:
      return ok_reply(macos_request_accessibility_permission());
    case SystemCommand::OpenPrivacySettings: {
      CORVEL_ARG(kind, a.text("kind"));
      return reply_of(macos_open_privacy_settings(*kind));
    }
    case SystemCommand::ShellCommandHealth: {
      auto db = state.db.get();
      if (!db) return error_reply(missing_state_error(name, "db"));
      return ok_reply(to_json(shell_command_health(*db)));
    }
    case SystemCommand::DaemonStatusDetail:
      return ok_reply(daemon_status_detail());
    case SystemCommand::RevealLaunchAgent:
      return ok_reply(to_json(daemon_reveal_launch_agent_path()));
    case SystemCommand::DevPortsList: {
      auto rows = dev_ports_list();
      if (!rows) return error_reply(rows.error());
      ordered_json arr = ordered_json::array();
      for (const auto& r : *rows) arr.push_back(to_json(r));
      return ok_reply(arr);
    }
    case SystemCommand::DevPortKill: {
      CORVEL_ARG(pid, a.u32("pid"));
      CORVEL_ARG(port, a.u16("port"));
      CORVEL_ARG(address, a.text("address"));
      CORVEL_ARG(command, a.text("command"));
      return reply_of(dev_port_kill(*pid, *port, *address, *command));
    }
  }
  return error_reply("not a system command");
}

#undef CORVEL_ARG

}  // namespace

std::optional<InvokeReply> run_system_command(std::string_view name, AppState& state, const InvokeArgs& args) {
  const Named* c = kSystemCommands.find(name);
  if (!c) return std::nullopt;
  return run(c->cmd, c->name, state, args);
}

}  // namespace corvel::app
