#pragma once

// The application's handler of IPC commands (every command without the "plugin:" prefix).
// The window shell registers it once and hands it each call: the command name, the
// argument, the AppState and a reply function. The few cheap commands (a stat, a fixed
// answer) reply before the handler returns; every command that starts a program, walks a
// tree or reads and writes files replies later from the blocking pool, so the thread that
// delivers calls (the window's event loop) never waits on one. Those run in the lanes of
// CommandLanes: one repository's git commands, one file's reads and writes, one pane's
// scrollback and the database each one at a time in call order.

#include <corvel/app/app_state.hpp>
#include <corvel/app/args.hpp>
#include <corvel/app/invoke_reply.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::app {

// True when `name` is a command served here; the reply then follows exactly once through
// `reply` (possibly on another thread). False: nothing ran and `reply` was not called; the
// shell answers with its command-not-found error.
bool app_invoke_handler(std::string_view name, InvokeArgs args, AppState& state, ReplyFn reply);

// Every name app_invoke_handler serves, each once: the page's contract test holds the page's
// command table against these.
std::vector<std::string_view> app_command_names();

// Calls the handler and waits for the reply; none when the command is not handled.
std::optional<InvokeReply> invoke_and_wait(std::string_view name, InvokeArgs args, AppState& state);

// Compact JSON text with keys in insertion order; text that is not valid UTF-8 is replaced
// by U+FFFD rather than failing the reply.
std::string json_text(const nlohmann::ordered_json& value);
InvokeReply ok_reply(const nlohmann::ordered_json& value);
InvokeReply error_reply(std::string_view text);

inline constexpr std::string_view kDbTaskPanicked = "db task panicked: ";

}  // namespace corvel::app
