#pragma once

// The source-control commands of the dispatcher (all inline).

#include <corvel/app/app_state.hpp>
#include <corvel/app/args.hpp>
#include <corvel/app/dispatcher.hpp>

#include <optional>
#include <string_view>

namespace corvel::app {

// Runs the git command `name` and returns its reply; none when `name` is no git command.
std::optional<InvokeReply> run_git_command(std::string_view name, AppState& state, const InvokeArgs& args);

}  // namespace corvel::app
