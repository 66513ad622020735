#pragma once

// Hand-written JSON text for the hot paths (output events, grid diffs, page payloads):
// compact, RFC 8259 shortest escaping (\u00xx in lower case for the other control
// characters, nothing else escaped), byte for byte what a general writer gives.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::core {

// Appends a JSON string literal for `text` (which must be valid UTF-8) with the daemon-road escaping.
void append_json_string(std::string& out, std::string_view text);

// Appends `bytes` as a JSON array of numbers ("[27,91,65]"), the form pty_data carries.
void append_json_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

// True when `text` is exactly one JSON value (RFC 8259, UTF-8, surrounding white space
// allowed, nesting at most 512 deep). It builds nothing, so text that is only handed on
// (to the page, say) can be checked at a fraction of what parsing costs.
bool is_json_text(std::string_view text);

// One member of a JSON object's text: its key as written between the quotes (escapes left
// as they are) and its value's text.
struct JsonMember {
  std::string_view key;
  std::string_view value;
};

// The members of the object that `text` is, in the order written, for text already known to
// be JSON (is_json_text): values are skipped over, never built. False when `text` is not an
// object.
bool json_object_members(std::string_view text, std::vector<JsonMember>& out);

}  // namespace corvel::core
