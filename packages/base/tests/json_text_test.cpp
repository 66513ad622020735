/*
 * Checks is_json_text against nlohmann's parser, and json_object_members against hand-written
 * lists of keys and value texts. The nesting limit is tested apart from the comparison, with fixed
 * expectations.
 */
#include <corvel/base/json_text.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace corvel::core;
using nlohmann::json;

TEST(JsonCheck, AgreesWithAFullParser) {
  // 512 open arrays are the deepest nesting accepted; one more is refused although the text is
  // well formed.
  const std::string deep_ok = std::string(512, '[') + std::string(512, ']');
  const std::string too_deep = std::string(513, '[') + std::string(513, ']');
  for (std::string text : {
           "0",
           "-0",
           "1.5e+3",
           "-12.0E-1",
           "true",
           "false",
           "null",
           R"("")",
           R"("a\"\\\/\b\f\n\r\t\u00e9")",
           " \n{ \"a\" : [1, {\"b\":null}] }\t",
           "[]",
           "{}",
           "\"\xC3\xA9\"",
           "[1,2,[3,[4]]]",
           // refused
           "",
           " ",
           "01",
           "1.",
           ".5",
           "-",
           "1e",
           "+1",
           "tru",
           "nul",
           "[1,]",
           "[,1]",
           "{\"a\"}",
           "{\"a\":1,}",
           "{a:1}",
           "[1] [2]",
           "\"\x01\"",
           "\"\\x\"",
           "\"\\u12g4\"",
           "\"abc",
           "\"\xFF\"",
           "\"\xC3\"",
           "[",
           "{\"a\":",
           "'a'",
           "NaN",
           "[1]x",
       }) {
    // The expected verdict comes from json::accept, not from a text's place in the list, so new
    // cases can be added anywhere.
    EXPECT_EQ(is_json_text(text), json::accept(text)) << text;
  }
  EXPECT_TRUE(is_json_text(deep_ok));
  EXPECT_FALSE(is_json_text(too_deep));
}

// Members are found by walking over values, never into them: brackets, braces, commas and
// escaped quotes inside strings and nested values must not end a value early.
TEST(JsonMembers, SplitsAnObjectIntoItsKeysAndValueTexts) {
  // Members are expected in source order, with both parts as raw text: the key k\"ey keeps its
  // backslash, string values keep their quotes, and -1.5e3 is not reformatted. Only whitespace
  // around them is dropped.
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> members;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", {}},
           {R"( { "a" : 1 , "b":[1,{"x":"]}"}] ,"c":"q\"},[" } )",
            {{"a", "1"}, {"b", R"([1,{"x":"]}"}])"}, {"c", R"("q\"},[")"}}},
           {R"({"k\"ey":{"n":{"m":[[],{}]}},"t":true,"z":null,"e":-1.5e3})",
            {{R"(k\"ey)", R"({"n":{"m":[[],{}]}})"}, {"t", "true"}, {"z", "null"}, {"e", "-1.5e3"}}},
       }) {
    // Validity is asserted first, so that a failure further down points at the splitting and not
    // at a mistyped case.
    ASSERT_TRUE(is_json_text(c.text)) << c.text;
    std::vector<JsonMember> out;
    ASSERT_TRUE(json_object_members(c.text, out)) << c.text;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : out) got.emplace_back(m.key, m.value);
    EXPECT_EQ(got, c.members) << c.text;
  }
  // These are valid JSON but not objects, so the split must report false; the second is a string
  // that merely contains braces.
  for (std::string text : {"[1,2]", "\"{}\"", "3", "null"}) {
    std::vector<JsonMember> out;
    EXPECT_FALSE(json_object_members(text, out)) << text;
  }
}
