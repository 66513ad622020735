#pragma once

// The two JSON roads of the session records.
//  - Daemon road: compact text, keys in declared order, RFC 8259 shortest escaping
//    (\u00xx in lower case for the other control characters, nothing else escaped).
//  - Application road: nlohmann::json values, whose objects keep keys in ascending byte
//    order, which is the order the page receives.

#include <corvel/base/json_text.hpp>
#include <corvel/core/records.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvel::core {

inline constexpr std::string_view kInvalidPathMessage = "path contains invalid UTF-8 characters";

// Daemon road. Appends the event's JSON text to `out`; on failure `out` is left as it was.
std::expected<void, std::string> append_event_json(std::string& out, const SessionEvent& ev);
std::expected<std::string, std::string> event_to_json_text(const SessionEvent& ev);
void append_grid_diff_json(std::string& out, const GridDiff& diff);

// Reads back a pty_data event exactly as the daemon road writes it
// ({"type":"pty_data","bytes":[...]}, compact, numbers 0 to 255 without leading zeros) and
// appends its bytes to `bytes`. Anything else answers false and leaves `bytes` as it was, so
// the caller can take the general road.
bool read_daemon_pty_data(std::string_view text, std::string& bytes);

// Application road.
std::expected<nlohmann::json, std::string> event_to_json_value(const SessionEvent& ev);

// SpawnOpts from the spawn command's `opts` argument. Errors name the key.
std::expected<SpawnOpts, std::string> spawn_opts_from_json(const nlohmann::json& value);

}  // namespace corvel::core
