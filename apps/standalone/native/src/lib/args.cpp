#include <corvel/app/args.hpp>

#include <limits>
#include <set>
#include <utility>

namespace corvel::app {
namespace {

using nlohmann::json;

// Builds the DOM like nlohmann's own parser, but records a key repeated inside one object
// under a marked name instead of letting the repetition pass unseen.
class DupAwareSax {
 public:
  explicit DupAwareSax(json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(json::string_t& k) {
    auto& seen = keys_.back();
    if (!seen.emplace(k).second) {
      // The later value still wins, as with the plain parser; the marker beside it lets a
      // record reader refuse the repetition.
      json::string_t marked = mark_duplicate_key(k);
      if (!dom_.key(marked) || !dom_.null()) return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <typename Exception>
  bool parse_error(std::size_t pos, const std::string& tok, const Exception& ex) {
    error = ex.what();
    return dom_.parse_error(pos, tok, ex);
  }

  std::string error;

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::vector<std::set<std::string>> keys_;
};

const std::string kDupPrefix = std::string("\0duplicate\0", 11);

template <typename T>
std::expected<T, std::string> read_unsigned(const json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(v, name));
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    // A value built in C++ rather than parsed from text may hold a non-negative number as signed.
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
      return std::unexpected(invalid_value(v, name));
    return static_cast<T>(n);
  }
  return std::unexpected(invalid_type(v, name));
}

template <typename T>
std::expected<T, std::string> read_signed(const json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::unexpected(invalid_value(v, name));
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
      return std::unexpected(invalid_value(v, name));
    return static_cast<T>(n);
  }
  return std::unexpected(invalid_type(v, name));
}

}  // namespace

InvokeArgs InvokeArgs::from_json_text(std::string_view text) {
  InvokeArgs a;
  a.value_ = json();
  DupAwareSax sax(a.value_);
  bool ok = json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    a.value_ = json();
    a.parse_error_ = sax.error.empty() ? std::string("invalid JSON text") : sax.error;
  }
  return a;
}

InvokeArgs InvokeArgs::from_json(json value) {
  InvokeArgs a;
  a.value_ = std::move(value);
  return a;
}

InvokeArgs InvokeArgs::raw_body(std::vector<std::uint8_t>) {
  InvokeArgs a;
  a.value_ = json();
  a.raw_ = true;
  return a;
}

std::string mark_duplicate_key(std::string_view key) {
  return kDupPrefix + std::string(key);
}

std::optional<std::string_view> duplicate_key_of(std::string_view stored) {
  if (!stored.starts_with(kDupPrefix)) return std::nullopt;
  return stored.substr(kDupPrefix.size());
}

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
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& v, std::string_view expected) {
  return "invalid value: " + describe_json(v) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> read_text(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<std::uint64_t, std::string> read_u64(const json& v) {
  return read_unsigned<std::uint64_t>(v, "u64");
}
std::expected<std::uint32_t, std::string> read_u32(const json& v) {
  return read_unsigned<std::uint32_t>(v, "u32");
}
std::expected<std::uint16_t, std::string> read_u16(const json& v) {
  return read_unsigned<std::uint16_t>(v, "u16");
}
std::expected<std::int64_t, std::string> read_i64(const json& v) {
  return read_signed<std::int64_t>(v, "i64");
}
std::expected<std::int32_t, std::string> read_i32(const json& v) {
  return read_signed<std::int32_t>(v, "i32");
}

std::expected<std::vector<std::string>, std::string> read_text_list(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = read_text(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> read_byte_list(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto b = read_unsigned<std::uint8_t>(e, "u8");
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

std::expected<const json*, std::string> ArgReader::lookup(std::string_view key) const {
  if (args_.is_raw()) return std::unexpected(invalid_arg_error(command_, key, raw_body_detail(command_)));
  if (args_.parse_error()) return std::unexpected(invalid_arg_error(command_, key, *args_.parse_error()));
  const json& obj = args_.value();
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> ArgReader::text(std::string_view key) const {
  return required<std::string>(key, read_text);
}
std::expected<std::optional<std::string>, std::string> ArgReader::opt_text(std::string_view key) const {
  return optional<std::string>(key, read_text);
}
std::expected<std::uint64_t, std::string> ArgReader::u64(std::string_view key) const {
  return required<std::uint64_t>(key, read_u64);
}
std::expected<std::optional<std::uint64_t>, std::string> ArgReader::opt_u64(std::string_view key) const {
  return optional<std::uint64_t>(key, read_u64);
}
std::expected<std::uint32_t, std::string> ArgReader::u32(std::string_view key) const {
  return required<std::uint32_t>(key, read_u32);
}
std::expected<std::uint16_t, std::string> ArgReader::u16(std::string_view key) const {
  return required<std::uint16_t>(key, read_u16);
}
std::expected<std::int64_t, std::string> ArgReader::i64(std::string_view key) const {
  return required<std::int64_t>(key, read_i64);
}
std::expected<std::optional<std::int32_t>, std::string> ArgReader::opt_i32(std::string_view key) const {
  return optional<std::int32_t>(key, read_i32);
}
std::expected<std::vector<std::string>, std::string> ArgReader::text_list(std::string_view key) const {
  return required<std::vector<std::string>>(key, read_text_list);
}
std::expected<std::vector<std::uint8_t>, std::string> ArgReader::byte_list(std::string_view key) const {
  return required<std::vector<std::uint8_t>>(key, read_byte_list);
}

}  // namespace corvel::app
