#include <corvel/base/json_text.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace corvel::core;
using nlohmann::json;

TEST(JsonCheck, AgreesWithAFullParser) {
  const std::string deep_ok = std::string(512, '[') + std::string(512, ']');
  const std::string too_deep = std::string(513, '[') + std::string(513, ']');
  for (std::string text : {
           "0", "-0", "1.5e+3", "-12.0E-1", "true", "false", "null", R"("")", R"("a\"\\\/\b\f\n\r\t\u00e9")",
           " \n{ \"a\" : [1, {\"b\":null}] }\t", "[]", "{}", "\"\xC3\xA9\"", "[1,2,[3,[4]]]",
           // refused
           "", " ", "01", "1.", ".5", "-", "1e", "+1", "tru", "nul", "[1,]", "[,1]", "{\"a\"}", "{\"a\":1,}",
           "{a:1}", "[1] [2]", "\"\x01\"", "\"\\x\"", "\"\\u12g4\"", "\"abc", "\"\xFF\"", "\"\xC3\"", "[", "{\"a\":",
           "'a'", "NaN", "[1]x",
       }) {
    EXPECT_EQ(is_json_text(text), json::accept(text)) << text;
  }
  EXPECT_TRUE(is_json_text(deep_ok));
  EXPECT_FALSE(is_json_text(too_deep));
}
