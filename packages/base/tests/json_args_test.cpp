/*
 * Pins the exact error wording of the JSON argument readers and the key lookup that feeds them. A
 * reader yields either a value or an error text, and read_required_arg puts the command and key in
 * front of that text. Whole strings are compared, so a change of wording in the readers fails
 * here.
 */
#include <corvel/base/json_args.hpp>

#include <gtest/gtest.h>

namespace corvel::core {
namespace {

using nlohmann::json;

const std::string kNotUtf8 = "a\xff";
const std::string kReplaced = "\"a\xef\xbf\xbd\"";  // U+FFFD in place of the stray byte

TEST(ArgumentTexts, EachCallersWordingFromTheOneReader) {
  // 70000 is an integer but exceeds the u16 maximum of 65535, so it is an invalid value; "ab" and
  // 2.5 are of the wrong kind, so they are an invalid type.
  const json word = "ab", big = 70000, frac = 2.5;
  struct Case {
    std::string got, want;
  } cases[] = {
      // The dispatcher's and the plugin's values.
      {read_u16(big).error(), "invalid value: integer `70000`, expected u16"},
      {read_u16(word).error(), "invalid type: string \"ab\", expected u16"},
      {read_u64(json(-1)).error(), "invalid value: integer `-1`, expected u64"},
      {read_i64(frac).error(), "invalid type: floating point `2.5`, expected i64"},
      {read_text(json(nullptr)).error(), "invalid type: null, expected a string"},
      {read_byte_list(word).error(), "invalid type: string \"ab\", expected a sequence"},
      {read_byte_list(json::array({1, 256})).error(), "invalid value: integer `256`, expected u8"},
      // The plugin names its byte list apart.
      {read_byte_list_expecting(word, "a sequence of bytes").error(),
       "invalid type: string \"ab\", expected a sequence of bytes"},
      // A record's fields are named in the text.
      {read_u16_field(big, "rows").error(), "invalid value for `rows`: integer `70000`, expected u16"},
      {read_text_field(json(true), "cwd").error(), "invalid type for `cwd`: boolean `true`, expected a string"},
      {missing_field("cwd"), "missing field `cwd`"},
      {invalid_arg_error("terminal_write", "bytes", missing_key_detail("terminal_write", "bytes")),
       "invalid args `bytes` for command `terminal_write`: command terminal_write missing required key bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The json type stores such a string unchecked, but its dump throws on it by default, so the
// description has to substitute U+FFFD.
TEST(ArgumentTexts, TextThatIsNotUtf8IsNamedNotThrown) {
  EXPECT_EQ(describe_json(json(kNotUtf8)), "string " + kReplaced);
  EXPECT_EQ(read_u16(json(kNotUtf8)).error(), "invalid type: string " + kReplaced + ", expected u16");
}

TEST(ArgumentLookup, RequiredKeys) {
  const json args = {{"n", 5}};
  // The lookup result goes in as a pointer, so one call covers both an absent key and a value the
  // reader refuses.
  auto got = read_required_arg<std::uint16_t>("cmd", "n", find_arg(args, "n"), read_u16);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(find_arg(args, "m"), nullptr);
  // An array has no keys; the lookup answers null instead of throwing.
  EXPECT_EQ(find_arg(json::array({1}), "n"), nullptr);
  auto missing = read_required_arg<std::uint16_t>("cmd", "m", find_arg(args, "m"), read_u16);
  EXPECT_EQ(missing.error(), "invalid args `m` for command `cmd`: command cmd missing required key m");
  auto bad = read_required_arg<std::string>("cmd", "n", find_arg(args, "n"), read_text);
  // The same 5 that reads as a u16 fails as text, and the reader's own message follows the prefix.
  EXPECT_EQ(bad.error(), "invalid args `n` for command `cmd`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace corvel::core
