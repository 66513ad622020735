// Native-to-page events without a display: which pages get what, the script a batch turns
// into, one batch at a time, producers held for room, and the warnings of an overflow.
#include <corvel/shell/host.hpp>
#include <corvel/shell/page_events.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace corvel::shell {
namespace {

using namespace std::chrono_literals;

// The head and tail are the JSON on either side of the byte value, so the bytes can be joined and
// encoded later without parsing the event.
constexpr std::string_view kHead = R"({"bytes":)";
constexpr std::string_view kTail = R"(,"type":"pty_data"})";

// Records the wake-ups a backend would turn into idle sources.
class Wakes {
 public:
  // The returned function keeps a pointer to this object, so each test declares its Wakes before
  // the hub and thereby destroys it after the hub.
  PageEvents::WakeFn fn() {
    return [this](const std::string& page) {
      std::lock_guard lock(mu_);
      seen_.push_back(page);
      cv_.notify_all();
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu_);
    // Reading also empties the list, so each call reports just the wake-ups since the one before.
    return std::exchange(seen_, {});
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return seen_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// The && guard makes the script do nothing on a page that has no __CORVEL__ object, and the
// closing 0 gives the script a plain number as its result.
std::string batch_of(std::string_view entries) {
  return "window.__CORVEL__&&window.__CORVEL__.__dispatch([" + std::string(entries) + "]);0";
}

TEST(PageEvents, ABatchIsOneDispatchOfEveryQueuedEventInOrder) {
  Wakes wakes;
  PageEvents hub(wakes.fn());
  hub.add_page("main");
  for (const char* name : {"a", "s", "corvel:session-1"}) hub.listen("main", name);
  ASSERT_TRUE(hub.emit({}, "a", R"({"x":1})"));
  const std::uint8_t bytes[] = {1, 2, 3, 0xff};
  ASSERT_TRUE(hub.emit_bytes("s", kHead, bytes, kTail, {}));
  ASSERT_TRUE(hub.emit_bytes("s", kHead, std::span(bytes, 1), kTail, {}));  // joins the one before
  ASSERT_TRUE(hub.emit("main", "corvel:session-1", "null"));
  EXPECT_EQ(wakes.taken(), std::vector<std::string>{"main"}) << "one wake-up for everything queued";
  // The two chunks of the stream make one entry: bytes 1, 2, 3, 255 and then 1 encode together as
  // AQID/wE=. The text events around it are pasted in as the JSON they already are.
  EXPECT_EQ(hub.next_batch("main"),
            batch_of(R"(["a",{"x":1}],["s",{"bytes":window.__CORVEL__.__bytes("AQID/wE="),"type":"pty_data"}],)"
                     R"(["corvel:session-1",null])"));
  // The batch has to be marked done first; otherwise the empty result below could just mean that
  // one is still under way.
  hub.batch_done("main");
  EXPECT_EQ(hub.next_batch("main"), std::nullopt) << "nothing queued";
  EXPECT_EQ(hub.next_batch("gone"), std::nullopt) << "no such page";
}

TEST(PageEvents, OnlyListeningPagesAndTheTargetGetAnEvent) {
  Wakes wakes;
  PageEvents hub(wakes.fn());
  hub.add_page("main");
  hub.add_page("side");
  hub.listen("main", "e");
  // Listening twice is counted, not merged, so it takes two unlisten calls before the page stops
  // getting the event.
  hub.listen("main", "e");
  hub.listen("side", "e");

  // Both pages listen for this event, but a named target limits it to that page; an empty target,
  // as in the next call, addresses every listening page.
  ASSERT_TRUE(hub.emit("side", "e", "1"));
  // An event nobody listens for is still a success for the emitter, but it is queued nowhere and
  // wakes no page.
  ASSERT_TRUE(hub.emit({}, "unheard", "2"));
  EXPECT_EQ(wakes.taken(), std::vector<std::string>{"side"});
  EXPECT_EQ(hub.next_batch("main"), std::nullopt);
  EXPECT_EQ(hub.next_batch("side"), batch_of(R"(["e",1])"));

  hub.unlisten("main", "e");
  EXPECT_TRUE(hub.listens("main", "e")) << "a second listener remains";
  hub.unlisten("main", "e");
  EXPECT_FALSE(hub.listens("main", "e"));

  for (const char* bad : {"", "has space", "semi;colon"}) {
    // The name is checked before listeners are looked up, so a bad name fails even though no page
    // could have asked for it.
    EXPECT_EQ(hub.emit({}, bad, "1").error(), kInvalidEventName) << bad;
    EXPECT_EQ(hub.emit_bytes(bad, kHead, {}, kTail, {}).error(), kInvalidEventName) << bad;
  }

  // A new document has none of the old one's listeners nor its undelivered events.
  hub.batch_done("side");
  hub.listen("side", "f");
  ASSERT_TRUE(hub.emit({}, "f", "3"));
  // At this point an event is queued and no batch is under way, so the empty result below can come
  // only from the commit having cleared the queue.
  hub.page_committed("side");
  EXPECT_FALSE(hub.listens("side", "e"));
  EXPECT_EQ(hub.next_batch("side"), std::nullopt);
}

TEST(PageEvents, TheNextBatchLeavesOnlyOnceThePageHasRunThePrevious) {
  Wakes wakes;
  PageEvents hub(wakes.fn(), PageEventLimits{.batch = 20});
  hub.add_page("main");
  hub.listen("main", "e");
  const std::string digits(8, '7');  // with its name, a cost of 9 against the cap
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(hub.emit({}, "e", digits));
  EXPECT_EQ(wakes.taken().size(), 1u);

  // The cap is reached by the third event, which still goes: a batch takes events until
  // the cap is spent.
  auto first = hub.next_batch("main");
  ASSERT_TRUE(first);
  // The costs add up as 9, 18, 27: after two events 18 is still under 20, so a third is taken, and
  // the fourth stays queued.
  EXPECT_EQ(*first, batch_of(R"(["e",77777777],["e",77777777],["e",77777777])"));

  ASSERT_TRUE(hub.emit({}, "e", "5"));
  EXPECT_TRUE(wakes.taken().empty()) << "no wake-up while a batch is under way";
  EXPECT_EQ(hub.next_batch("main"), std::nullopt);

  // Finishing the batch wakes the page again because the fourth event and the later 5 are still
  // waiting; without that wake-up they would stay queued until another emit.
  hub.batch_done("main");
  EXPECT_EQ(wakes.taken(), std::vector<std::string>{"main"});
  EXPECT_EQ(hub.next_batch("main"), batch_of(R"(["e",77777777],["e",5])"));
  hub.batch_done("main");
  EXPECT_TRUE(wakes.taken().empty()) << "done with nothing left: no wake-up";
}

TEST(PageEvents, ProducersOverTheMarkWaitUntilRoomIsMadeOrTheHubCloses) {
  enum class Release { Delivery, Commit, PageGone, Closing };
  for (Release how : {Release::Delivery, Release::Commit, Release::PageGone, Release::Closing}) {
    SCOPED_TRACE(static_cast<int>(how));
    Wakes wakes;
    // One event of 1500 characters is already over the mark of 1000, so a single emit closes the
    // room.
    PageEvents hub(wakes.fn(), PageEventLimits{.wait_above = 1000});
    hub.add_page("main");
    hub.listen("main", "e");
    ASSERT_TRUE(hub.emit({}, "e", std::string(1500, '1')));
    EXPECT_FALSE(hub.has_room());
    hub.wait_for_room();  // the loop's own thread drains the queues: it never waits

    std::promise<void> entered;
    auto producer = std::async(std::launch::async, [&] {
      entered.set_value();
      hub.wait_for_room();
    });
    // This shows only that the producer thread has started, not that it is blocked yet. The test
    // holds in both orders, since wait_for_room must return once room exists.
    entered.get_future().wait();
    switch (how) {
      case Release::Delivery:
        // Taking the batch out of the queue makes the room; the producer need not wait for
        // batch_done.
        ASSERT_TRUE(hub.next_batch("main"));
        break;
      case Release::Commit:
        hub.page_committed("main");
        break;
      case Release::PageGone:
        hub.remove_page("main");
        break;
      case Release::Closing:
        hub.close();
        break;
    }
    ASSERT_EQ(producer.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(hub.has_room());
  }
}

TEST(PageEvents, AnOverflowWarnsOnceAndTheNextBatchCountsWhatWasDropped) {
  Wakes wakes;
  // An event costs 61 here, its 60 digits and the one-letter name. The first fits under 100, while
  // a second would make 122, so two of every three are dropped.
  PageEvents hub(wakes.fn(), PageEventLimits{.queued = 100});
  hub.add_page("main");
  hub.listen("main", "e");
  auto count = [](const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string big(60, '2');
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hub.emit({}, "e", big)) << "a dropped event is no failure of the emitter";
  auto batch = hub.next_batch("main");
  hub.batch_done("main");
  // The first batch emptied the queue, so this round again keeps one event and drops two, and the
  // page falls behind anew.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hub.emit({}, "e", big));
  std::string warned = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, batch_of("[\"e\"," + big + "]"));
  // Each round warns once on its first drop, which makes two. The count of dropped events is
  // written when the next batch is taken, and only the first round is followed by one.
  EXPECT_EQ(count(warned, "[corvel-shell] WARN the page of window main is behind; dropping events until it catches up"),
            2u)
      << warned;
  EXPECT_EQ(count(warned, "[corvel-shell] WARN dropped 2 events for window main"), 1u) << warned;
}

}  // namespace
}  // namespace corvel::shell
