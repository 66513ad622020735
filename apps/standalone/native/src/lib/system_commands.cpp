// The system, diagnostics and ports commands of the dispatcher. The permission answers are
// fixed on Linux and come at once; whatever starts a program or probes the daemon runs on
// the pool, the port listing and stopping in one lane.

#include <corvel/app/daemon_diag.hpp>
#include <corvel/app/permissions.hpp>
#include <corvel/app/ports.hpp>
#include <corvel/app/shell_health.hpp>

#include <corvel/base/name_table.hpp>

#include "lib/command_table.hpp"

namespace corvel::app {
namespace {

using nlohmann::ordered_json;

InvokeReply reply_of(const std::expected<void, std::string>& r) {
  return r ? ok_reply(nullptr) : error_reply(r.error());
}

// The system, diagnostics and ports vocabulary, one row a command.
constexpr core::NameTable kSystemCommands{std::array{
    CommandRow{"macos_permission_status", [](const Call&) { return ok_reply(to_json(macos_permission_status())); },
               kInline},
    CommandRow{"macos_request_accessibility_permission",
               [](const Call&) { return ok_reply(macos_request_accessibility_permission()); }, kInline},
    CommandRow{"macos_open_privacy_settings",
               [](const Call& c) {
                 CORVEL_ARG(kind, c.a.text("kind"));
                 return reply_of(macos_open_privacy_settings(*kind));
               },
               kPool},
    CommandRow{"shell_command_health", [](const Call& c) { return ok_reply(to_json(shell_command_health(*c.db))); },
               kPool | kNeedsDb},
    CommandRow{"daemon_status_detail", [](const Call&) { return ok_reply(daemon_status_detail()); }, kPool},
    CommandRow{"daemon_reveal_launch_agent_path",
               [](const Call&) { return ok_reply(to_json(daemon_reveal_launch_agent_path())); }, kPool},
    CommandRow{"dev_ports_list",
               [](const Call&) {
                 auto rows = dev_ports_list();
                 if (!rows) return error_reply(rows.error());
                 ordered_json arr = ordered_json::array();
                 for (const auto& r : *rows) arr.push_back(to_json(r));
                 return ok_reply(arr);
               },
               kPool | kJoins, Lane::Ports},
    CommandRow{"dev_port_kill",
               [](const Call& c) {
                 CORVEL_ARG(pid, c.a.u32("pid"));
                 CORVEL_ARG(port, c.a.u16("port"));
                 CORVEL_ARG(address, c.a.text("address"));
                 CORVEL_ARG(command, c.a.text("command"));
                 return reply_of(dev_port_kill(*pid, *port, *address, *command));
               },
               kPool, Lane::Ports},
}};

#undef CORVEL_ARG

}  // namespace

const CommandRow* find_system_command(std::string_view name) {
  return kSystemCommands.find(name);
}

std::vector<std::string_view> system_command_names() {
  std::vector<std::string_view> names;
  for (const CommandRow& r : kSystemCommands.rows()) names.push_back(r.name);
  return names;
}

}  // namespace corvel::app
