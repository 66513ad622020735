// The plugin-facing pieces of the shell: event names, managed state and replies.
#include <corvel/shell/host.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace corvel::shell {
namespace {

// An accented letter is refused too: \xc3\xa9 is é as two UTF-8 bytes, so only ASCII letters
// count.
TEST(EventName, AllowsLettersDigitsAndFourMarks) {
  for (const char* ok : {"corvel:menu:settings", "a", "git:status-changed", "x/y_z-1", "corvel:session-0f"})
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  for (const char* bad : {"", "has space", "dot.name", "uni\xc3\xa9", "semi;colon", "tab\t"})
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

TEST(ManagedState, OneValuePerTypeAndTheFirstStays) {
  ManagedState s;
  EXPECT_EQ(s.try_get<int>(), nullptr);
  EXPECT_TRUE(s.emplace<int>(1));
  EXPECT_FALSE(s.emplace<int>(2));
  EXPECT_EQ(*s.try_get<int>(), 1);
  EXPECT_TRUE(s.emplace<std::string>("x"));
  // Unlike try_get, which gives a null pointer for an absent type, get returns an error carrying
  // the label passed by the caller.
  auto missing = s.get<double>("Db");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("Db"), std::string::npos);
}

TEST(Reply, CompletesOnceAndNeverHangs) {
  std::vector<ReplyText> seen;
  {
    Reply r([&](ReplyText t) { seen.push_back(std::move(t)); });
    // Copies share one completion, so the answer given through copy also uses up r.
    Reply copy = r;
    copy.ok(Json{{"a", 1}});
    r.error("late");  // ignored: the call is already answered
  }
  {
    // Destroying a Reply that was never completed is what produces the second answer, an error, so
    // the page's call still ends.
    Reply dropped([&](ReplyText t) { seen.push_back(std::move(t)); });
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(*seen[0], "{\"a\":1}");
  EXPECT_EQ(seen[1].error(), "command dropped without a reply");
}

TEST(Reply, RacingCompletionsFromThreadsAnswerOnce) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> answers{0};
    ManagedState state;
    {
      // The inner scope destroys this Reply before the count is checked, so an extra answer from
      // its destruction would show up as 2.
      Reply reply([&](ReplyText) { answers++; });
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i)
        threads.emplace_back([reply, &state, i] {
          // The same four threads also race to store and read one type in the shared state.
          state.emplace<int>(i);
          (void)state.try_get<int>();
          reply.ok(i);
        });
      for (auto& t : threads) t.join();
    }
    EXPECT_EQ(answers.load(), 1);
  }
}

}  // namespace
}  // namespace corvel::shell
