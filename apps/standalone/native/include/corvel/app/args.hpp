#pragma once

// Reading a command's parameters from the call's argument object. Each kind of parameter
// has one reader; every failure is worded once here so that all commands report alike.

#include <corvel/base/json_args.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::app {

// The argument of one call as the bridge delivers it: a JSON value (normally an object) or a
// raw byte body. JSON text is parsed once; when a key appears twice in an object the later
// value wins and a marked key (see duplicate_key_of) is added so that record readers can
// refuse the repetition. Pass the bridge's JSON text to keep that check.
class InvokeArgs {
 public:
  static InvokeArgs from_json_text(std::string_view text);
  static InvokeArgs from_json(nlohmann::json value);
  static InvokeArgs raw_body(std::vector<std::uint8_t> bytes);
  InvokeArgs() : value_(nlohmann::json::object()) {}

  bool is_raw() const { return raw_; }
  // The parser's message when the JSON text could not be read at all.
  const std::optional<std::string>& parse_error() const { return parse_error_; }
  const nlohmann::json& value() const { return value_; }

 private:
  nlohmann::json value_;
  bool raw_ = false;
  std::optional<std::string> parse_error_;
};

// The stored name of a repeated key, and the way back.
std::string mark_duplicate_key(std::string_view key);
std::optional<std::string_view> duplicate_key_of(std::string_view stored_key);

// The one reader of argument values and the window shell's texts, shared with the
// terminal plugin.
using core::describe_json;
using core::invalid_arg_error;
using core::invalid_type;
using core::invalid_value;
using core::missing_key_detail;
using core::missing_state_error;
using core::raw_body_detail;
using core::read_byte_list;
using core::read_i32;
using core::read_i64;
using core::read_text;
using core::read_text_list;
using core::read_u16;
using core::read_u32;
using core::read_u64;

// Reads the keys of one call's argument object for one command. Every error is already the
// complete invalid-argument text naming key and command.
class ArgReader {
 public:
  ArgReader(std::string_view command, const InvokeArgs& args) : command_(command), args_(args) {}

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> opt_text(std::string_view key) const;
  std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> opt_u64(std::string_view key) const;
  std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
  std::expected<std::uint16_t, std::string> u16(std::string_view key) const;
  std::expected<std::int64_t, std::string> i64(std::string_view key) const;
  std::expected<std::optional<std::int32_t>, std::string> opt_i32(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> text_list(std::string_view key) const;
  std::expected<std::vector<std::uint8_t>, std::string> byte_list(std::string_view key) const;

  // A required key; `read` turns its value into T or the reader's detail.
  template <typename T, typename F>
  std::expected<T, std::string> required(std::string_view key, F&& read) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    return core::read_required_arg<T>(command_, key, *v, std::forward<F>(read));
  }

  // An optional key: absent or null is none.
  template <typename T, typename F>
  std::expected<std::optional<T>, std::string> optional(std::string_view key, F&& read) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>{};
    auto r = std::forward<F>(read)(**v);
    if (!r) return std::unexpected(invalid_arg_error(command_, key, r.error()));
    return std::optional<T>(std::move(*r));
  }

  std::string_view command() const { return command_; }

 private:
  // The key's value, nullptr when absent, or the complete error (raw body, unreadable text).
  std::expected<const nlohmann::json*, std::string> lookup(std::string_view key) const;

  std::string_view command_;
  const InvokeArgs& args_;
};

}  // namespace corvel::app
