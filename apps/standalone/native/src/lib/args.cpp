/*
 * Turns a call's JSON text, ready-made JSON value or raw body into an InvokeArgs, from which
 * ArgReader then reads typed arguments by key. Building one reports no failure: a parse error or
 * raw body is stored and surfaces when lookup is asked for a key, so a command that reads no
 * arguments still runs. Text goes through a SAX handler that leaves a marker entry for each
 * repeated key, which duplicate_key_of can recognise later.
 */
#include <corvel/app/args.hpp>

#include <set>
#include <utility>

namespace corvel::app {
namespace {

using nlohmann::json;

// Builds the DOM like nlohmann's own parser, but records a key repeated inside one object
// under a marked name instead of letting the repetition pass unseen.
class DupAwareSax {
 public:
  // The false turns off exceptions in the DOM builder, so malformed text ends the parse with a
  // false return instead of a throw.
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
    // Keys arrive only between start_object and end_object, so the stack is not empty here; one
    // set per nesting level lets {"a":{"a":1}} pass as no repetition.
    auto& seen = keys_.back();
    if (!seen.emplace(k).second) {
      // The later value still wins, as with the plain parser; the marker beside it lets a
      // record reader refuse the repetition.
      json::string_t marked = mark_duplicate_key(k);
      // The marker needs a value of its own before the real key follows: {"a":1,"a":2} ends up
      // with "a" as 2 and the marked "a" as null.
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
    // Kept here because sax_parse returns only a bool, and from_json_text needs the reason.
    error = ex.what();
    return dom_.parse_error(pos, tok, ex);
  }

  std::string error;

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::vector<std::set<std::string>> keys_;
};

// The explicit length, 1 + 9 + 1 = 11, keeps both NUL bytes; without it the string would end at
// the first one and be empty, and every key would look marked.
const std::string kDupPrefix = std::string("\0duplicate\0", 11);

}  // namespace

InvokeArgs InvokeArgs::from_json_text(std::string_view text) {
  InvokeArgs a;
  a.value_ = json();
  DupAwareSax sax(a.value_);
  // The final true is strict mode: anything but whitespace after the first JSON value fails the
  // parse.
  bool ok = json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    // Drops whatever part of the tree was built before the error.
    a.value_ = json();
    a.parse_error_ = sax.error.empty() ? std::string("invalid JSON text") : sax.error;
  }
  return a;
}

// Repeated keys cannot be detected on this path, since the value is already a built tree.
InvokeArgs InvokeArgs::from_json(json value) {
  InvokeArgs a;
  a.value_ = std::move(value);
  return a;
}

// The bytes are discarded; only the fact that the body was raw is kept, for lookup to refuse.
InvokeArgs InvokeArgs::raw_body(std::vector<std::uint8_t>) {
  InvokeArgs a;
  a.value_ = json();
  a.raw_ = true;
  return a;
}

std::string mark_duplicate_key(std::string_view key) {
  return kDupPrefix + std::string(key);
}

// The result is a view into stored, so it must not outlive that string.
std::optional<std::string_view> duplicate_key_of(std::string_view stored) {
  if (!stored.starts_with(kDupPrefix)) return std::nullopt;
  return stored.substr(kDupPrefix.size());
}

std::expected<const json*, std::string> ArgReader::lookup(std::string_view key) const {
  if (args_.is_raw()) return std::unexpected(invalid_arg_error(command_, key, raw_body_detail(command_)));
  if (args_.parse_error()) return std::unexpected(invalid_arg_error(command_, key, *args_.parse_error()));
  return core::find_arg(args_.value(), key);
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
