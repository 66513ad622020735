#pragma once

// Reading command arguments out of JSON, for every command of the system: the application's
// dispatcher, the terminal plugin and the record readers behind them. Each kind of value has
// one reader, and every failure is worded once here, so that a caller sees the same text for
// the same mistake whichever command made it. Nothing here throws: text that is not UTF-8
// is shown with U+FFFD in its place.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::core {

// How a JSON value is named in reader errors: "integer `-1`", "floating point `2.5`",
// "string \"x\"", "boolean `true`", "null", "sequence", "map".
std::string describe_json(const nlohmann::json& v);

// "invalid type: <value>, expected <expected>"; with a key (a record's field),
// "invalid type for `<key>`: <value>, expected <expected>". The same for "invalid value".
std::string invalid_type(const nlohmann::json& v, std::string_view expected, std::string_view key = {});
std::string invalid_value(const nlohmann::json& v, std::string_view expected, std::string_view key = {});
// "missing field `<key>`", a record's field that is not there.
std::string missing_field(std::string_view key);

// Value readers (no key context); the error is the reader's detail.
std::expected<std::string, std::string> read_text(const nlohmann::json& v);
std::expected<std::uint64_t, std::string> read_u64(const nlohmann::json& v);
std::expected<std::uint32_t, std::string> read_u32(const nlohmann::json& v);
std::expected<std::uint16_t, std::string> read_u16(const nlohmann::json& v);
std::expected<std::uint8_t, std::string> read_u8(const nlohmann::json& v);
std::expected<std::int64_t, std::string> read_i64(const nlohmann::json& v);
std::expected<std::int32_t, std::string> read_i32(const nlohmann::json& v);
// The same for the value of a record's field: the errors name it ("invalid type for `rows`: ...").
std::expected<std::string, std::string> read_text_field(const nlohmann::json& v, std::string_view key);
std::expected<std::uint16_t, std::string> read_u16_field(const nlohmann::json& v, std::string_view key);
// An array of strings; a non-array is "invalid type: ..., expected a sequence".
std::expected<std::vector<std::string>, std::string> read_text_list(const nlohmann::json& v);
// An array of integers 0 to 255; a non-array is "invalid type: ..., expected a sequence", or
// expected `sequence` in the second form.
std::expected<std::vector<std::uint8_t>, std::string> read_byte_list(const nlohmann::json& v);
std::expected<std::vector<std::uint8_t>, std::string> read_byte_list_expecting(const nlohmann::json& v,
                                                                               std::string_view sequence);

// The texts of a call whose parameters cannot be built, as the window shell words them.
std::string missing_state_error(std::string_view command, std::string_view field);
std::string invalid_arg_error(std::string_view command, std::string_view key, std::string_view detail);
std::string missing_key_detail(std::string_view command, std::string_view key);
std::string raw_body_detail(std::string_view command);

// The value under `key` in an argument object; nullptr when the key is absent or the
// argument is no object.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key);

// One required argument: `value` is what find_arg gave; `read` turns it into T or the
// reader's detail. Every error is the complete invalid-argument text naming key and command.
template <typename T, typename F>
std::expected<T, std::string> read_required_arg(std::string_view command, std::string_view key,
                                                const nlohmann::json* value, F&& read) {
  if (value == nullptr) return std::unexpected(invalid_arg_error(command, key, missing_key_detail(command, key)));
  auto r = std::forward<F>(read)(*value);
  if (!r) return std::unexpected(invalid_arg_error(command, key, r.error()));
  return std::move(*r);
}

}  // namespace corvel::core
