#pragma once

// The two JSON roads of the session records.
//  - Daemon road: compact text, keys in declared order, RFC 8259 shortest escaping
//    (\u00xx in lower case for the other control characters, nothing else escaped).
//  - Application road: nlohmann::json values, whose objects keep keys in ascending byte
//    order, which is the order the page receives.

#include <corvel/core/records.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvel::core {

inline constexpr std::string_view kInvalidPathMessage = "path contains invalid UTF-8 characters";

// Appends a JSON string literal for `text` (which must be valid UTF-8) with the daemon-road escaping.
void append_json_string(std::string& out, std::string_view text);

// Daemon road. Appends the event's JSON text to `out`; on failure `out` is left as it was.
std::expected<void, std::string> append_event_json(std::string& out, const SessionEvent& ev);
std::expected<std::string, std::string> event_to_json_text(const SessionEvent& ev);
void append_grid_diff_json(std::string& out, const GridDiff& diff);

// Appends `bytes` as a JSON array of numbers ("[27,91,65]"), the form pty_data carries.
void append_json_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

// Reads back a pty_data event exactly as the daemon road writes it
// ({"type":"pty_data","bytes":[...]}, compact, numbers 0 to 255 without leading zeros) and
// appends its bytes to `bytes`. Anything else answers false and leaves `bytes` as it was, so
// the caller can take the general road.
bool read_daemon_pty_data(std::string_view text, std::string& bytes);

// True when `text` is exactly one JSON value (RFC 8259, UTF-8, surrounding white space
// allowed, nesting at most 512 deep). It builds nothing, so text that is only handed on
// (to the page, say) can be checked at a fraction of what parsing costs.
bool is_json_text(std::string_view text);

// Application road.
std::expected<nlohmann::json, std::string> event_to_json_value(const SessionEvent& ev);

// SpawnOpts from the spawn command's `opts` argument. Errors name the key.
std::expected<SpawnOpts, std::string> spawn_opts_from_json(const nlohmann::json& value);

}  // namespace corvel::core
