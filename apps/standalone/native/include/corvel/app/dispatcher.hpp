#pragma once

// The application's handler of IPC commands (every command without the "plugin:" prefix).
// The window shell registers it once and hands it each call: the command name, the
// argument, the AppState and a reply function. Inline commands reply before the handler
// returns; database commands reply later from a blocking-pool thread, in completion order.

#include <corvel/app/app_state.hpp>
#include <corvel/app/args.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::app {

// `json` is compact JSON text: the result on success, the error text as a JSON string on
// failure.
struct InvokeReply {
  bool ok = false;
  std::string json;

  friend bool operator==(const InvokeReply&, const InvokeReply&) = default;
};

using ReplyFn = std::move_only_function<void(InvokeReply)>;

// True when `name` is a command served here; the reply then follows exactly once through
// `reply` (possibly on another thread). False: nothing ran and `reply` was not called; the
// shell answers with its command-not-found error.
bool app_invoke_handler(std::string_view name, InvokeArgs args, AppState& state, ReplyFn reply);

// Calls the handler and waits for the reply; none when the command is not handled.
std::optional<InvokeReply> invoke_and_wait(std::string_view name, InvokeArgs args, AppState& state);

// Compact JSON text with keys in insertion order; text that is not valid UTF-8 is replaced
// by U+FFFD rather than failing the reply.
std::string json_text(const nlohmann::ordered_json& value);
InvokeReply ok_reply(const nlohmann::ordered_json& value);
InvokeReply error_reply(std::string_view text);

inline constexpr std::string_view kDbTaskPanicked = "db task panicked: ";

}  // namespace corvel::app
