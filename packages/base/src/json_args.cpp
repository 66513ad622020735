/*
 * Turns JSON arguments into C++ strings, integers and lists, or into an error text that tells what
 * was found and what was expected. The integer readers share one range-checked template; the list
 * readers apply a scalar reader to each element and stop at the first failure. Type and value
 * errors go through one formatter, which describes the offending value. A reader's error can then
 * serve as the detail of invalid_arg_error, which adds the command and the key.
 */
#include <corvel/base/json_args.hpp>

#include <utility>

namespace corvel::core {
namespace {

using nlohmann::json;

// An empty `key` leaves out the "for" clause: null read as u16 gives "invalid type: null, expected
// u16", and with the key "port" it gives "invalid type for `port`: null, expected u16".
std::string mismatch(std::string_view what, const json& v, std::string_view expected, std::string_view key) {
  std::string out = "invalid ";
  out += what;
  if (!key.empty()) {
    out += " for `";
    out += key;
    out += '`';
  }
  out += ": " + describe_json(v) + ", expected ";
  out += expected;
  return out;
}

// An integer within T's range. A value built in C++ rather than parsed from text may hold a
// non-negative number as signed, so both stored forms are taken.
template <typename T>
std::expected<T, std::string> read_integer(const json& v, std::string_view name, std::string_view key) {
  // The unsigned test has to come first, because is_number_integer() is true for unsigned values
  // too: 18446744073709551615 read through the signed branch would become -1 and be refused as a
  // u64.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // A number of the right kind that does not fit is an invalid value, not an invalid type: 300
    // read as u8 gives "invalid value: integer `300`, expected u8".
    if (!std::in_range<T>(n)) return std::unexpected(invalid_value(v, name, key));
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (!std::in_range<T>(n)) return std::unexpected(invalid_value(v, name, key));
    return static_cast<T>(n);
  }
  // Floating-point numbers end here even when whole, so 1.0 is refused as an integer.
  return std::unexpected(invalid_type(v, name, key));
}

}  // namespace

// Scalars are shown with their content, while an array or object of any size adds just one word to
// the message. Strings get their quotes from dump().
std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      // An argument built in C++ may hold bytes that are not UTF-8; naming it must not fail.
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected, std::string_view key) {
  return mismatch("type", v, expected, key);
}

std::string invalid_value(const json& v, std::string_view expected, std::string_view key) {
  return mismatch("value", v, expected, key);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::expected<std::string, std::string> read_text(const json& v) {
  return read_text_field(v, {});
}
std::expected<std::uint64_t, std::string> read_u64(const json& v) {
  return read_integer<std::uint64_t>(v, "u64", {});
}
std::expected<std::uint32_t, std::string> read_u32(const json& v) {
  return read_integer<std::uint32_t>(v, "u32", {});
}
std::expected<std::uint16_t, std::string> read_u16(const json& v) {
  return read_integer<std::uint16_t>(v, "u16", {});
}
std::expected<std::uint8_t, std::string> read_u8(const json& v) {
  return read_integer<std::uint8_t>(v, "u8", {});
}
std::expected<std::int64_t, std::string> read_i64(const json& v) {
  return read_integer<std::int64_t>(v, "i64", {});
}
std::expected<std::int32_t, std::string> read_i32(const json& v) {
  return read_integer<std::int32_t>(v, "i32", {});
}

std::expected<std::string, std::string> read_text_field(const json& v, std::string_view key) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string", key));
  return v.get<std::string>();
}
std::expected<std::uint16_t, std::string> read_u16_field(const json& v, std::string_view key) {
  return read_integer<std::uint16_t>(v, "u16", key);
}

std::expected<std::vector<std::string>, std::string> read_text_list(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = read_text(e);
    // The elements read so far are dropped, and the error describes the bad element without its
    // position.
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> read_byte_list(const json& v) {
  return read_byte_list_expecting(v, "a sequence");
}

// `sequence` is only the wording used when `v` is not an array; a bad element is still reported as
// an expected u8.
std::expected<std::vector<std::uint8_t>, std::string> read_byte_list_expecting(const json& v,
                                                                               std::string_view sequence) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, sequence));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto b = read_u8(e);
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
  }
  return out;
}

std::string missing_state_error(std::string_view command, std::string_view field) {
  return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command) + "`";
}

std::string invalid_arg_error(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string raw_body_detail(std::string_view command) {
  return "command " + std::string(command) + " expected a JSON argument object, got a raw byte body";
}

// The pointer refers into `args` and holds only while that value lives unchanged. A key that is
// present with a null value gives a pointer to that null, so it can be told from a missing key.
const json* find_arg(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace corvel::core
