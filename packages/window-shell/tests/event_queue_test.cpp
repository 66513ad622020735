// The page's event queue at its hard limit: a stream's dropped bytes reach the page as one
// notice with their exact number, in their place among the stream's events.
#include <corvel/shell/event_queue.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel::shell {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kHead = R"({"bytes":)";
constexpr std::string_view kTail = R"(,"type":"pty_data"})";
constexpr std::string_view kSkipTail = R"(,"type":"output_skipped"})";

// What a page would see: each event's payload as JSON.
std::vector<Json> drain(EventQueue& q) {
  std::vector<Json> out;
  while (!q.empty()) {
    q.take(1 << 20, [&](PendingEvent& e) {
      std::string text = e.text;
      if (e.stream) {
        text = e.head + "[";
        for (std::size_t i = 0; i < e.bytes.size(); ++i)
          text += (i ? "," : "") + std::to_string(static_cast<unsigned char>(e.bytes[i]));
        text += "]" + e.tail;
      }
      out.push_back(Json::parse(text));
    });
  }
  return out;
}

bool push_chunk(EventQueue& q, const std::string& name, char fill, std::size_t n, bool with_skip = true) {
  std::vector<std::uint8_t> bytes(n, static_cast<std::uint8_t>(fill));
  return q.push_bytes(name, kHead, bytes, kTail, with_skip ? kSkipTail : std::string_view{});
}

TEST(EventQueue, DroppedStreamBytesArriveAsOneNoticeInTheirPlace) {
  EventQueue q(4096);
  // "a" fills the queue; "b" and "c" find no room; "x" is another stream that must not be
  // blamed for them.
  ASSERT_TRUE(push_chunk(q, "s", 'a', 2000));
  EXPECT_FALSE(push_chunk(q, "s", 'b', 2000));
  EXPECT_FALSE(push_chunk(q, "s", 'c', 1200));
  EXPECT_EQ(q.dropped(), 2u);
  std::vector<Json> first;
  q.take(1, [&](PendingEvent& e) { first.push_back(Json::parse(e.head + "[]" + e.tail)); });
  // Delivery made room: the notice is owed before anything later of the stream.
  ASSERT_TRUE(push_chunk(q, "s", 'd', 10));
  ASSERT_TRUE(q.push_text("s", R"({"type":"exited","code":null})"));
  ASSERT_TRUE(push_chunk(q, "x", 'x', 5));
  auto rest = drain(q);
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest[0], Json::parse(R"({"bytes":3200,"type":"output_skipped"})"));
  EXPECT_EQ(rest[1]["bytes"].size(), 10u);
  EXPECT_EQ(rest[2]["type"], "exited");
  EXPECT_EQ(rest[3]["bytes"].size(), 5u);
}

TEST(EventQueue, NoticeLeavesOnceRoomIsMadeEvenWhenTheStreamFallsSilent) {
  for (bool with_skip : {true, false}) {
    EventQueue q(4096);
    ASSERT_TRUE(push_chunk(q, "s", 'a', 2900, with_skip));
    EXPECT_FALSE(push_chunk(q, "s", 'b', 1000, with_skip));
    auto seen = drain(q);
    ASSERT_EQ(seen.size(), with_skip ? 2u : 1u) << with_skip;
    EXPECT_EQ(seen[0]["bytes"].size(), 2900u);
    if (with_skip) {
      EXPECT_EQ(seen[1], Json::parse(R"({"bytes":1000,"type":"output_skipped"})"));
    }
    EXPECT_EQ(q.bytes(), 0u);
  }
}

TEST(EventQueue, JoinsStreamsAndReplacesKeyedEvents) {
  EventQueue q;
  ASSERT_TRUE(push_chunk(q, "s", 'a', 3));
  ASSERT_TRUE(q.push_text("s", R"({"type":"grid_diff","n":1})", "grid_diff"));
  ASSERT_TRUE(push_chunk(q, "s", 'b', 2));
  ASSERT_TRUE(push_chunk(q, "s", 'c', 2));
  ASSERT_TRUE(q.push_text("s", R"({"type":"grid_diff","n":2})", "grid_diff"));
  auto seen = drain(q);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["bytes"].size(), 3u);
  EXPECT_EQ(seen[1]["bytes"].size(), 4u) << "the later bytes joined each other";
  EXPECT_EQ(seen[2]["n"], 2) << "only the newest diff is left";
}

}  // namespace
}  // namespace corvel::shell
