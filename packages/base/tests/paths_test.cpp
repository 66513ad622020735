/*
 * Runs one table of paths through the splitter, the component list and the last-segment lookup, so
 * that all three are held to the same inputs.
 */
#include <corvel/base/paths.hpp>

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

using namespace corvel::core;
using Parts = std::vector<std::string_view>;

TEST(PathSplit, SegmentsKeepEveryEmptyOneAndComponentsDropThem) {
  struct Case {
    std::string_view path;
    // One more entry than the path has slashes: "//" gives three empty strings and "" gives one.
    Parts segments;
    bool absolute;
    Parts components;
    // The final segment, not the final component: "/a//b/" gives "" although "b" ends its
    // components.
    std::string_view last;
  };
  const Case cases[] = {
      {"", {""}, false, {}, ""},
      {"/", {"", ""}, true, {}, ""},
      {"a", {"a"}, false, {"a"}, "a"},
      {"a/b", {"a", "b"}, false, {"a", "b"}, "b"},
      {"/a//b/", {"", "a", "", "b", ""}, true, {"a", "b"}, ""},
      {"./a/./b/.", {".", "a", ".", "b", "."}, false, {"a", "b"}, "."},
      {"../a/..", {"..", "a", ".."}, false, {"..", "a", ".."}, ".."},
      {"//", {"", "", ""}, true, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(path_segments(c.path), c.segments);
    const PathComponents parts = path_components(c.path);
    EXPECT_EQ(parts.absolute, c.absolute);
    EXPECT_EQ(parts.parts, c.components);
    EXPECT_EQ(path_last_segment(c.path), c.last);
  }
}
