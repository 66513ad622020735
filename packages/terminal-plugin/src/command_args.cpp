/*
 * Turns the JSON arguments of terminal commands into typed values, each reader returning the value
 * or an error text. The command table and the write batches hand these readers to read_arg, which
 * finds the argument by its key.
 */
#include <corvel/plugin/commands.hpp>

#include <corvel/base/json_args.hpp>

namespace corvel::plugin {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view error) {
  return core::invalid_arg_error(command, key, error);
}

std::expected<SessionId, std::string> parse_session_id(const Json& value) {
  if (!value.is_string()) return std::unexpected(core::invalid_type(value, "a UUID string"));
  const std::string& text = value.get_ref<const std::string&>();
  auto bad = [&] {
    return std::unexpected("invalid UUID " + shell::json_text(value) +
                           ": expected 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or "
                           "urn:uuid: followed by it");
  };
  // Views either the JSON's own string or `hyphenated`, which is declared out here so that it
  // outlives the branch filling it.
  std::string_view t(text);
  std::string hyphenated;
  if (t.size() == 32) {
    for (char c : t)
      if (hex_value(c) < 0) return bad();
    hyphenated.reserve(36);
    for (std::size_t i = 0; i < 32; ++i) {
      // A hyphen goes in before digits 8, 12, 16 and 20, giving 8-4-4-4-12: 32 digits plus 4
      // hyphens make 36.
      if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated.push_back('-');
      hyphenated.push_back(t[i]);
    }
    t = hyphenated;
  } else if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
    t = t.substr(1, 36);
  } else if (t.size() == 45 && t.starts_with("urn:uuid:")) {
    // The prefix, matched in lower case only, has 9 characters, so 45 leaves 36.
    t = t.substr(9);
  }
  if (t.size() != 36) return bad();
  auto id = SessionId::parse(t);
  if (!id) return bad();
  return *id;
}

std::expected<std::vector<std::uint8_t>, std::string> parse_bytes(const Json& value) {
  return core::read_byte_list_expecting(value, "a sequence of bytes");
}

std::expected<std::uint16_t, std::string> parse_u16(const Json& value) {
  return core::read_u16(value);
}

}  // namespace corvel::plugin
