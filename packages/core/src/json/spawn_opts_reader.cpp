/*
 * Turns a JSON object into a SpawnOpts, or into an error string for the first field that fails.
 * Fields are read one after another through small helpers that look up a key and then check its
 * value, so a later fault stays unreported until the earlier ones are gone. Keys that are not
 * looked up are ignored.
 */
#include <corvel/base/json_args.hpp>
#include <corvel/core/json.hpp>

namespace corvel::core {
namespace {

using nlohmann::json;

std::expected<std::string, std::string> read_field_text(const json& obj, std::string_view key) {
  const json* v = find_arg(obj, key);
  if (!v) return std::unexpected(missing_field(key));
  return read_text_field(*v, key);
}

std::expected<std::uint16_t, std::string> read_field_u16(const json& obj, std::string_view key) {
  const json* v = find_arg(obj, key);
  if (!v) return std::unexpected(missing_field(key));
  return read_u16_field(*v, key);
}

// A missing key and an explicit null both give an empty optional, while an empty string stays a
// present value.
std::expected<std::optional<std::string>, std::string> read_field_opt_text(const json& obj, std::string_view key) {
  const json* v = find_arg(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string or null", key));
  return std::optional<std::string>{v->get<std::string>()};
}

}  // namespace

std::expected<SpawnOpts, std::string> spawn_opts_from_json(const json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct SpawnOpts"));
  SpawnOpts o;
  auto cwd = read_field_text(v, "cwd");
  if (!cwd) return std::unexpected(cwd.error());
  o.cwd = std::move(*cwd);
  auto rows = read_field_u16(v, "rows");
  if (!rows) return std::unexpected(rows.error());
  o.rows = *rows;
  auto cols = read_field_u16(v, "cols");
  if (!cols) return std::unexpected(cols.error());
  o.cols = *cols;
  auto shell = read_field_opt_text(v, "shell");
  if (!shell) return std::unexpected(shell.error());
  o.shell = std::move(*shell);
  // A missing env adds no pairs, but an explicit null is an error, unlike for shell and zdotdir.
  if (const json* env = find_arg(v, "env")) {
    if (!env->is_array()) return std::unexpected(invalid_type(*env, "a sequence of [name, value] pairs", "env"));
    for (const json& pair : *env) {
      // The size test must precede the indexing: operator[] on a const array does no bounds check.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return std::unexpected(invalid_type(pair, "a [name, value] pair of two strings", "env"));
      // Order and repeated names are kept: [["A","1"],["A","2"]] adds two entries.
      o.env.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  auto zdot = read_field_opt_text(v, "zdotdir");
  if (!zdot) return std::unexpected(zdot.error());
  o.zdotdir = std::move(*zdot);
  auto td = read_field_text(v, "transcript_dir");
  if (!td) return std::unexpected(td.error());
  o.transcript_dir = std::move(*td);
  return o;
}

}  // namespace corvel::core
