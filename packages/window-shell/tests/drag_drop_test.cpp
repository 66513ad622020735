// File drags: the toolkit's uri-list turned into local paths, and its signal order (a leave
// before every drop, the file list arriving later) turned into the page's four events.
#include <corvel/shell/drag_drop.hpp>

#include <gtest/gtest.h>

namespace corvel::shell {
namespace {

TEST(DragDrop, UriListGivesDecodedLocalPaths) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"file:///home/me/My%20Shot.png\r\nfile:///tmp/it's.txt\r\n", {"/home/me/My Shot.png", "/tmp/it's.txt"}},
      {"file://localhost/srv/a%25b\n", {"/srv/a%b"}},
      {"FILE:///upper/scheme", {"/upper/scheme"}},
      {"# a comment\nhttps://example.com/x.png\nfile://otherhost/etc/passwd\n", {}},
      {"file:///caf%C3%A9/%E2%9C%93", {"/café/✓"}},
      {"file:///a%00b\nfile:///ok", {"/ok"}},  // a NUL would cut the path short further on
      {"file:///bad%zzescape", {"/bad%zzescape"}},
      {"", {}},
  };
  for (const auto& [list, paths] : cases) EXPECT_EQ(paths_from_uri_list(list), paths) << list;
}

std::vector<std::string> names(const std::vector<DragEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.name);
  return out;
}

TEST(DragDrop, SignalsBecomeEnterOverDropWithPhysicalPositions) {
  DragTracker t;
  std::vector<DragEvent> out;
  EXPECT_TRUE(t.motion(100, 50, 2, out));  // first motion: the file list is asked for
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(t.motion(101, 50, 2, out));  // still waiting for the list
  t.data({"/tmp/a.png"}, out);
  ASSERT_EQ(names(out), std::vector<std::string>{"corvel:drag:enter"});
  EXPECT_EQ(out[0].payload, (Json{{"paths", {"/tmp/a.png"}}, {"position", {{"x", 202}, {"y", 100}}}}));
  out.clear();

  t.motion(100.4, 50.6, 2, out);
  ASSERT_EQ(names(out), std::vector<std::string>{"corvel:drag:over"});
  EXPECT_EQ(out[0].payload, (Json{{"position", {{"x", 201}, {"y", 101}}}}));
  out.clear();

  // GTK's leave before the drop is no leave.
  t.leave();
  t.drop(100, 50, 2);
  t.leave_settled(out);
  EXPECT_TRUE(out.empty());
  t.data({"/tmp/a.png", "/tmp/b c.txt"}, out);
  ASSERT_EQ(names(out), std::vector<std::string>{"corvel:drag:drop"});
  EXPECT_EQ(out[0].payload, (Json{{"paths", {"/tmp/a.png", "/tmp/b c.txt"}}, {"position", {{"x", 200}, {"y", 100}}}}));
  out.clear();

  // A later drag starts again with an enter.
  EXPECT_TRUE(t.motion(1, 1, 1, out));
}

TEST(DragDrop, ALeaveWithoutADropIsReportedOnceAndAReturnCancelsIt) {
  DragTracker t;
  std::vector<DragEvent> out;
  t.motion(10, 10, 1, out);
  t.data({"/x"}, out);
  out.clear();

  t.leave();
  t.motion(12, 10, 1, out);  // back in before the leave settled
  t.leave_settled(out);
  EXPECT_EQ(names(out), std::vector<std::string>{"corvel:drag:over"});
  out.clear();

  t.leave();
  t.leave_settled(out);
  t.leave_settled(out);
  ASSERT_EQ(names(out), std::vector<std::string>{"corvel:drag:leave"});
  EXPECT_TRUE(out[0].payload.is_null());
}

}  // namespace
}  // namespace corvel::shell
