#include <corvel/base/name_table.hpp>

#include <gtest/gtest.h>

#include <string>

namespace corvel::core {
namespace {

struct Row {
  std::string_view name;
  int value;
};

// Names of one length side by side with names of others, in no particular order.
constexpr NameTable kTable{std::array{Row{"git_stage", 1}, Row{"git_push", 2}, Row{"git_watch", 3},
                                      Row{"db_app_state_get", 4}, Row{"db_app_state_set", 5}, Row{"x", 6}}};

// Looked up while compiling too: the grouping is made then.
static_assert(kTable.find("git_watch")->value == 3);
static_assert(kTable.find("git_wat") == nullptr);

TEST(NameTable, ExactNamesOnly) {
  for (const Row& r : kTable.rows()) {
    const Row* found = kTable.find(r.name);
    ASSERT_NE(found, nullptr) << r.name;
    EXPECT_EQ(found->value, r.value) << r.name;
  }
  for (std::string_view miss : {"", "git_Stage", "git_stage ", " git_stage", "git_stag", "git_stagex",
                                "db_app_state_gex", "y", "plugin:corvel|git_push"}) {
    EXPECT_EQ(kTable.find(miss), nullptr) << miss;
  }
  EXPECT_EQ(kTable.find(std::string(200, 'g')), nullptr);
}

}  // namespace
}  // namespace corvel::core
