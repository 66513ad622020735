/*
 * Checks that generated ids have the version 4 layout, survive a round trip through text and do
 * not repeat in 200 draws, then that parsing accepts upper case, prints lower case and refuses
 * malformed text.
 */
#include <corvel/core/session_id.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace corvel::core;

TEST(Uuid, RandomVersion4TextAndDebugForms) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Uuid u = Uuid::new_v4();
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    std::string t = u.to_string();
    ASSERT_EQ(t.size(), 36u);
    EXPECT_EQ(t[8], '-');
    // Eight digits, a dash, four digits and a dash come first, so index 14 is the high half of
    // byte 6.
    EXPECT_EQ(t[14], '4');
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(Uuid::parse(t), u);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);

  auto id = SessionId::parse("0123ABCD-0000-4000-8000-00000000000F");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_string(), "0123abcd-0000-4000-8000-00000000000f");
  EXPECT_EQ(id->debug(), "SessionId(0123abcd-0000-4000-8000-00000000000f)");
  for (const char* bad : {"", "0123abcd00004000800000000000000f", "0123abcd-0000-4000-8000-00000000000g",
                          "0123abcd-0000-4000-8000-00000000000f0", "{123abcd-0000-4000-8000-00000000000f"})
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
}
