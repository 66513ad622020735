// Which sessions a window's new document ends: those of its earlier documents only, also
// when a spawn finishes after the document that asked for it is gone.

#include <corvel/plugin/page_sessions.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace corvel::plugin {
namespace {

std::vector<SessionId> sorted(std::vector<SessionId> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(PageSessions, ANewDocumentEndsTheSessionsOfTheEarlierOnesOfItsWindow) {
  PageSessions pages;
  SessionId a = SessionId::new_v4(), b = SessionId::new_v4(), c = SessionId::new_v4(), d = SessionId::new_v4(),
            killed = SessionId::new_v4(), other = SessionId::new_v4();
  EXPECT_TRUE(pages.page_loaded("main", 1).empty());
  EXPECT_TRUE(pages.spawned("main", 1, a));
  EXPECT_TRUE(pages.spawned("main", 1, b));
  EXPECT_TRUE(pages.spawned("main", 1, killed));
  pages.forget(killed);  // the page ended it itself
  EXPECT_TRUE(pages.spawned("second", 1, other));

  EXPECT_EQ(sorted(pages.page_loaded("main", 2)), sorted({a, b}));
  EXPECT_TRUE(pages.page_loaded("main", 2).empty()) << "each session is handed out once";

  // A spawn asked for by document 2 that completes after document 3 committed: nobody will
  // see it, the caller ends it at once.
  EXPECT_TRUE(pages.spawned("main", 3, c));
  EXPECT_TRUE(pages.page_loaded("main", 3).empty()) << "the current document's sessions stay";
  EXPECT_FALSE(pages.spawned("main", 2, d));
  // Other windows keep theirs until their own document changes.
  EXPECT_EQ(pages.page_loaded("main", 4), std::vector<SessionId>{c});
  EXPECT_EQ(pages.page_loaded("second", 2), std::vector<SessionId>{other});
}

}  // namespace
}  // namespace corvel::plugin
