#pragma once

// The system, diagnostics and ports commands of the dispatcher: all inline, all answered
// before the call returns.

#include <corvel/app/dispatcher.hpp>

#include <optional>
#include <string_view>

namespace corvel::app {

// The reply when `name` is one of these commands; none otherwise (nothing ran).
std::optional<InvokeReply> run_system_command(std::string_view name, AppState& state, const InvokeArgs& args);

}  // namespace corvel::app
