#pragma once

// The six terminal commands the page calls as "plugin:corvel|<name>", the routing between
// the daemon and the in-process sessions with its fallback, and the plugin as the window
// shell registers it.

#include <corvel/core/records.hpp>
#include <corvel/core/shell_integration.hpp>
#include <corvel/plugin/daemon_client.hpp>
#include <corvel/plugin/proxy.hpp>
#include <corvel/shell/host.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::plugin {

inline constexpr std::string_view kPluginName = "corvel";
inline constexpr std::string_view kDaemonUnavailable = "daemon unavailable";
inline constexpr std::string_view kFolderNotFound = "folder not found: ";
inline constexpr std::string_view kSpawnFallbackWarning =
    "[corvel] WARN daemon spawn failed, falling back to local session: ";

// The plugin: name "corvel", a setup step that registers the one TerminalProxy as managed
// state (a second one is discarded), and the command handler below.
shell::PluginSpec terminal_plugin_spec(DaemonClientOptions options = {});

// The names the handler serves (without the "plugin:corvel|" prefix), in its table's order.
std::vector<std::string_view> terminal_command_names();

// The command handler: starts the call's work off the calling thread and returns at once.
void handle_terminal_command(shell::Host& host, shell::CommandCall call, shell::Reply reply);

// ---- argument readers (errors are the reader's text, without the command wrapper) -------

// 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or urn:uuid: and the
// hyphenated form; hex digits of either case.
std::expected<SessionId, std::string> parse_session_id(const Json& value);
std::expected<std::vector<std::uint8_t>, std::string> parse_bytes(const Json& value);
std::expected<std::uint16_t, std::string> parse_u16(const Json& value);

// "invalid args `<key>` for command `<command>`: <reader error>"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view error);

// ---- spawn helpers ----------------------------------------------------------------------

// The transcript folder a session may use: the requested one when it lies inside the
// working directory, else <cwd>/.corvel/transcripts. A requested path with a ".."
// component never counts as inside.
std::string safe_transcript_dir(const core::SpawnOpts& opts);

using core::is_shell_integration_dir;

// The application's shell-integration folder among its resources, if any (the same lookup
// as the application's `shell_integration_dir` command).
std::optional<std::string> find_shell_integration_dir(const shell::Host& host);

// ---- the command bodies -------------------------------------------------------------------

std::expected<SessionId, std::string> terminal_spawn(TerminalProxy& proxy, core::SpawnOpts opts);
std::expected<void, std::string> terminal_write(TerminalProxy& proxy, const SessionId& id,
                                                std::vector<std::uint8_t> bytes);
std::expected<void, std::string> terminal_resize(TerminalProxy& proxy, const SessionId& id, core::TermSize size);
std::expected<void, std::string> terminal_kill(TerminalProxy& proxy, const SessionId& id);
std::expected<void, std::string> terminal_set_cwd(TerminalProxy& proxy, const SessionId& id, std::string cwd);
Json terminal_subscribe_events(TerminalProxy& proxy, const SessionId& id);
// The page's flow control: the page has drawn `bytes` more of the session's output. Past a
// window of output not acknowledged, the session's output (and, through the router's
// producers, its shell) waits.
void terminal_ack_output(TerminalProxy& proxy, const SessionId& id, std::uint64_t bytes);

}  // namespace corvel::plugin
