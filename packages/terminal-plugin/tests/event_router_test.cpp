#include <corvel/plugin/event_router.hpp>

#include "support/plugin_testkit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace corvel::plugin {
namespace {

using testkit::kPatience;
using testkit::RecordingHost;
using testkit::wait_until;
using namespace std::chrono_literals;

Json data_event(int n) {
  return Json{{"type", "pty_data"}, {"bytes", Json::array({n % 256})}};
}
Json exit_event() {
  return Json{{"type", "exited"}, {"code", nullptr}};
}

TEST(EventRouter, UnknownIdIsQueuedUntilSubscribeThenLive) {
  RecordingHost host;
  EventRouter router(&host);
  SessionId id = SessionId::new_v4();
  router.emit(id, data_event(1));
  router.emit(id, data_event(2));
  EXPECT_TRUE(host.emitted().empty());

  auto backlog = router.subscribe(id);
  ASSERT_EQ(backlog.size(), 2u);
  EXPECT_EQ(backlog[0], data_event(1));
  EXPECT_EQ(backlog[1], data_event(2));
  EXPECT_TRUE(router.is_live(id));
  EXPECT_TRUE(router.subscribe(id).empty()) << "a second subscribe returns nothing and stays live";
  EXPECT_TRUE(router.is_live(id));

  router.emit(id, data_event(3));
  auto out = host.emitted();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "corvel:session-" + id.to_string());
}

TEST(EventRouter, SubscribeWithoutEntryCreatesNoneAndLaterEventsQueue) {
  RecordingHost host;
  EventRouter router(&host);
  SessionId id = SessionId::new_v4();
  EXPECT_TRUE(router.subscribe(id).empty());
  EXPECT_FALSE(router.has_entry(id));
  router.emit(id, data_event(1));
  EXPECT_TRUE(host.emitted().empty());
  EXPECT_EQ(router.pending_count(id), 1u);
}

TEST(EventRouter, KeepsTheNewest512) {
  RecordingHost host;
  EventRouter router(&host);
  SessionId id = SessionId::new_v4();
  router.begin_buffering(id);
  for (int i = 0; i < 513; ++i) router.emit(id, Json{{"type", "title_changed"}, {"title", std::to_string(i)}});
  auto backlog = router.subscribe(id);
  ASSERT_EQ(backlog.size(), 512u);
  EXPECT_EQ(backlog.front()["title"], "1");
  EXPECT_EQ(backlog.back()["title"], "512");
}

TEST(EventRouter, BufferedExitIsReturnedAndLeavesNoEntry) {
  RecordingHost host;
  EventRouter router(&host);
  SessionId id = SessionId::new_v4();
  router.begin_buffering(id);
  router.emit(id, data_event(1));
  router.emit(id, exit_event());
  auto backlog = router.subscribe(id);
  ASSERT_EQ(backlog.size(), 2u);
  EXPECT_EQ(backlog[1], exit_event());
  EXPECT_FALSE(router.has_entry(id));
  EXPECT_TRUE(router.subscribe(id).empty());
}

TEST(EventRouter, LiveExitIsEmittedThenTheNextEventStartsABuffer) {
  RecordingHost host;
  EventRouter router(&host);
  SessionId id = SessionId::new_v4();
  router.begin_buffering(id);
  router.subscribe(id);
  router.emit(id, exit_event());
  EXPECT_EQ(host.emitted().size(), 1u);
  EXPECT_FALSE(router.has_entry(id));
  router.emit(id, data_event(9));
  EXPECT_EQ(host.emitted().size(), 1u);
  EXPECT_EQ(router.pending_count(id), 1u);
}

// A daemon session's events may overtake its spawn reply, and a shell that ends at once has
// exited before begin_buffering runs: its output and exit must survive for the page.
TEST(EventRouter, BeginBufferingKeepsItsOwnExitedBufferButDropsOthers) {
  RecordingHost host;
  EventRouter router(&host);
  SessionId early = SessionId::new_v4();
  SessionId other = SessionId::new_v4();
  router.emit(other, exit_event());
  router.emit(early, data_event(1));
  router.emit(early, exit_event());

  router.begin_buffering(early);
  EXPECT_FALSE(router.has_entry(other)) << "exited buffers of other sessions are dropped";
  auto backlog = router.subscribe(early);
  ASSERT_EQ(backlog.size(), 2u);
  EXPECT_EQ(backlog[0], data_event(1));
  EXPECT_EQ(backlog[1], exit_event());

  SessionId running = SessionId::new_v4();
  router.emit(running, data_event(5));
  router.begin_buffering(running);
  EXPECT_EQ(router.pending_count(running), 1u) << "a buffer that has not exited is left unchanged";
}

TEST(EventRouter, EndOfStreamRemovesLiveEntriesButKeepsBuffers) {
  RecordingHost host;
  EventRouter router(&host);
  SessionId live = SessionId::new_v4();
  router.begin_buffering(live);
  router.subscribe(live);
  router.end_of_stream(live);
  EXPECT_FALSE(router.has_entry(live));

  SessionId buffered = SessionId::new_v4();
  router.begin_buffering(buffered);
  router.emit(buffered, data_event(7));
  router.end_of_stream(buffered);
  auto backlog = router.subscribe(buffered);
  ASSERT_EQ(backlog.size(), 1u);
  EXPECT_FALSE(router.has_entry(buffered)) << "marked exited, so subscribe leaves no entry";
}

TEST(EventRouter, ForgetDiscardsTheBuffer) {
  RecordingHost host;
  EventRouter router(&host);
  SessionId id = SessionId::new_v4();
  router.emit(id, data_event(1));
  router.forget(id);
  EXPECT_TRUE(router.subscribe(id).empty());
}

TEST(EventRouter, LivePayloadTextHasSortedKeys) {
  RecordingHost host;
  EventRouter router(&host);
  SessionId id = SessionId::new_v4();
  router.begin_buffering(id);
  router.subscribe(id);
  Json ev = Json::object();
  ev["type"] = "title_changed";
  ev["title"] = "hi";
  router.emit(id, ev);
  auto out = host.emitted();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, R"({"event":{"title":"hi","type":"title_changed"},"session_id":")" + id.to_string() + "\"}");
}

TEST(EventRouter, ExitDetection) {
  EXPECT_TRUE(is_exit_event(Json{{"type", "exited"}, {"code", 1}}));
  EXPECT_FALSE(is_exit_event(Json{{"type", "Exited"}}));
  EXPECT_FALSE(is_exit_event(Json{{"type", 3}}));
  EXPECT_FALSE(is_exit_event(Json::array({"exited"})));
  EXPECT_FALSE(is_exit_event(Json("exited")));
}

// The daemon's text: pty_data in its exact form travels as bytes, in the payload the page
// gets for every event; other text is parsed; text that is not JSON goes nowhere.
TEST(EventRouter, DaemonTextReachesThePageAsTheSamePayload) {
  RecordingHost host;
  EventRouter router(&host);
  auto id = SessionId::new_v4();
  router.begin_buffering(id);
  router.emit_daemon_text(id, R"({"type":"pty_data","bytes":[104,105]})");  // before the subscription
  auto backlog = router.subscribe(id);
  ASSERT_EQ(backlog.size(), 1u);
  EXPECT_EQ(backlog[0], (Json{{"type", "pty_data"}, {"bytes", {104, 105}}}));
  router.emit_daemon_text(id, R"({"type":"pty_data","bytes":[0,255]})");
  router.emit_daemon_text(id, R"({"type":"pty_data", "bytes":[1]})");  // not the exact form: parsed
  router.emit_daemon_text(id, R"({"type":"title_changed","title":"t"})");
  router.emit_daemon_text(id, R"({"type":"bell")");
  router.emit_daemon_text(id, R"({"type":"exited","code":0})");
  auto sent = host.emitted();
  ASSERT_EQ(sent.size(), 4u);
  const std::string sid = id.to_string();
  EXPECT_EQ(sent[0].text, R"({"event":{"bytes":[0,255],"type":"pty_data"},"session_id":")" + sid + "\"}");
  EXPECT_EQ(sent[1].text, R"({"event":{"bytes":[1],"type":"pty_data"},"session_id":")" + sid + "\"}");
  EXPECT_EQ(sent[2].text, R"({"event":{"title":"t","type":"title_changed"},"session_id":")" + sid + "\"}");
  EXPECT_EQ(sent[3].payload["event"]["type"], "exited");
  for (const auto& e : sent) EXPECT_EQ(e.name, session_event_name(id));
  EXPECT_FALSE(router.has_entry(id));
}

// A live screen diff reaches the page without its cells unless it is a snapshot (the page
// repaints only from those), every other member as the daemon sent it; a backlog keeps them.
TEST(EventRouter, LiveScreenDiffsLeaveTheirCellsBehindUnlessSnapshots) {
  const std::string cells =
      R"([{"ch":"]","fg":"Default","bg":"Default","attrs":0},{"ch":"\"},{","fg":"Default","bg":"Default","attrs":1}])";
  auto diff_text = [&](int seq, bool snapshot) {
    return R"({"type":"grid_diff","diff":{"seq":)" + std::to_string(seq) + R"(,"rows":[{"row":0,"cells":)" + cells +
           R"(}],"scrollback_appended":[)" + cells + "," + cells +
           R"(],"cursor":{"row":0,"col":2,"visible":true,"style":"Block"},"size":[2,2],"title":"t [x]","snapshot":)" +
           (snapshot ? "true" : "false") + R"(,"scrolled_rows":1}})";
  };
  RecordingHost host;
  EventRouter router(&host);
  auto id = SessionId::new_v4();
  router.begin_buffering(id);
  router.emit_daemon_text(id, diff_text(1, false));
  auto backlog = router.subscribe(id);
  ASSERT_EQ(backlog.size(), 1u);
  EXPECT_EQ(backlog[0], Json::parse(diff_text(1, false))) << "a replay is the daemon's diff, cells and all";

  router.emit_daemon_text(id, diff_text(2, false));
  router.emit_daemon_text(id, diff_text(3, true));
  Json local = Json::parse(diff_text(4, false));  // an in-process session's diff comes as a value
  router.emit(id, local);
  auto sent = host.emitted();
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i : {0u, 2u}) {
    Json want = Json::parse(diff_text(static_cast<int>(i) + 2, false));
    want["diff"]["rows"] = Json::array();
    want["diff"]["scrollback_appended"] = Json::array();
    EXPECT_EQ(sent[i].payload["event"], want) << i;
    EXPECT_EQ(sent[i].payload["session_id"], id.to_string());
  }
  EXPECT_EQ(sent[1].payload["event"], Json::parse(diff_text(3, true))) << "a snapshot keeps its cells";
}

// The daemon reports output it skipped for a slow reader as an event of the session: it
// reaches the page like any other, live or from the backlog.
TEST(EventRouter, DaemonSkipNoticePassesThrough) {
  RecordingHost host;
  EventRouter router(&host);
  auto id = SessionId::new_v4();
  router.begin_buffering(id);
  router.emit_daemon_text(id, R"({"type":"output_skipped","bytes":4096})");
  EXPECT_EQ(router.subscribe(id), (std::vector<Json>{Json{{"bytes", 4096}, {"type", "output_skipped"}}}));
  router.emit_daemon_text(id, R"({"type":"output_skipped","bytes":7})");
  auto sent = host.emitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, R"({"event":{"bytes":7,"type":"output_skipped"},"session_id":")" + id.to_string() + "\"}");
}

// A page that is behind: the host has no room, and until it has, wait_for_room holds.
class GateHost : public RecordingHost {
 public:
  bool has_room() const override { return open_.load(); }
  void wait_for_room() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_.load(); });
  }
  void set_open(bool open) {
    {
      std::lock_guard lk(mu_);
      open_ = open;
    }
    cv_.notify_all();
  }

 private:
  std::atomic<bool> open_{true};
  std::mutex mu_;
  std::condition_variable cv_;
};

// While the page is behind, a live session's events wait in the router up to its bound;
// output pushed out by the bound reaches the page as output_skipped with the exact count, in
// its place, and everything else arrives in order once the page catches up.
TEST(EventRouter, OutputHeldForAPageBehindIsBoundedAndSkipsAreCounted) {
  GateHost host;
  EventRouter router(&host, RouterLimits{.held_per_session = 1u << 20});
  auto id = SessionId::new_v4();
  router.begin_buffering(id);
  router.subscribe(id);
  host.set_open(false);
  std::string sent;
  for (int i = 0; i < 48; ++i) {
    std::vector<std::uint8_t> chunk(64u << 10, static_cast<std::uint8_t>(i));
    router.emit_pty_data(id, chunk);
    sent.append(chunk.begin(), chunk.end());
    if (i == 0) router.emit(id, Json{{"type", "title_changed"}, {"title", "kept"}});
    if (i == 10 || i == 20)
      router.emit_daemon_text(id, R"({"type":"grid_diff","diff":{"seq":)" + std::to_string(i) + "}}");
  }
  router.emit(id, exit_event());
  EXPECT_TRUE(host.emitted().empty()) << "nothing reaches a page that has no room";
  EXPECT_LE(router.held_bytes(id), (1u << 20) + (256u << 10)) << "held output stays within the bound";

  host.set_open(true);
  wait_until([&] { return !router.has_entry(id); }, kPatience, 5ms);
  ASSERT_FALSE(router.has_entry(id)) << "the exit went out last and ended the session";
  std::string delivered;
  std::uint64_t skipped = 0;
  std::vector<std::string> order;
  for (const auto& e : host.emitted()) {
    const Json& ev = e.payload["event"];
    order.push_back(ev["type"]);
    if (ev["type"] == "pty_data") {
      for (const auto& b : ev["bytes"]) delivered.push_back(static_cast<char>(b.get<int>()));
    } else if (ev["type"] == "output_skipped") {
      EXPECT_TRUE(delivered.empty()) << "the skipped output is the oldest";
      skipped += ev["bytes"].get<std::uint64_t>();
    } else if (ev["type"] == "grid_diff") {
      EXPECT_EQ(ev["diff"]["seq"], 20) << "only the newest screen diff is held";
    }
  }
  EXPECT_EQ(skipped + delivered.size(), sent.size());
  EXPECT_GE(delivered.size(), 768u << 10);
  EXPECT_TRUE(sent.ends_with(delivered)) << "the newest output is what the page gets";
  EXPECT_EQ(std::count(order.begin(), order.end(), "title_changed"), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), "grid_diff"), 1);
  EXPECT_EQ(order.back(), "exited");
}

// The notice of output the bound pushed out is the page's exact payload text: keys in the
// page's order, the count as a plain number.
TEST(EventRouter, SkippedOutputNoticeText) {
  GateHost host;
  EventRouter router(&host, RouterLimits{.held_per_session = 1u << 20});
  auto id = SessionId::new_v4();
  router.begin_buffering(id);
  router.subscribe(id);
  host.set_open(false);
  for (int i = 0; i < 24; ++i) router.emit_pty_data(id, std::vector<std::uint8_t>(64u << 10, 'x'));
  router.emit(id, exit_event());
  host.set_open(true);
  wait_until([&] { return !router.has_entry(id); }, kPatience, 5ms);
  ASSERT_FALSE(router.has_entry(id));
  std::vector<std::string> notices;
  for (const auto& e : host.emitted())
    if (e.payload["event"]["type"] == "output_skipped") notices.push_back(e.text);
  ASSERT_EQ(notices.size(), 1u);
  const std::uint64_t n = Json::parse(notices[0])["event"]["bytes"].get<std::uint64_t>();
  EXPECT_GT(n, 0u);
  EXPECT_EQ(notices[0], R"({"event":{"bytes":)" + std::to_string(n) + R"(,"type":"output_skipped"},"session_id":")" +
                            id.to_string() + "\"}");
}

// The bytes of every pty_data the host was given, in order, and whether anything was skipped.
std::string delivered_output(const RecordingHost& host, const SessionId& id, bool* skipped = nullptr) {
  std::string out;
  for (const auto& e : host.emitted()) {
    if (e.name != session_event_name(id)) continue;
    const Json& ev = e.payload["event"];
    if (ev["type"] == "output_skipped" && skipped) *skipped = true;
    if (ev["type"] != "pty_data") continue;
    for (const auto& b : ev["bytes"]) out.push_back(static_cast<char>(b.get<int>()));
  }
  return out;
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The page acknowledges the output it has drawn. Past a window of output not acknowledged
// the session's events wait in the router, its producer (and so its shell) waits once a
// little is held, other sessions flow on, and acknowledgements let everything through in
// order with nothing skipped. Ending the session releases a producer that waits on it.
TEST(EventRouter, PageWindowHoldsTheSessionUntilAcknowledged) {
  RecordingHost host;
  EventRouter router(&host, RouterLimits{.page_window = 64u << 10, .paused_hold = 64u << 10, .paused_wait = 60s});
  auto id = SessionId::new_v4(), other = SessionId::new_v4();
  for (const auto& s : {id, other}) {
    router.begin_buffering(s);
    router.subscribe(s);
  }
  router.acknowledge(id, 0);  // this page takes part
  std::atomic<int> produced{0};
  constexpr std::size_t kChunk = 32u << 10;
  std::string sent;
  for (int i = 0; i < 16; ++i) sent.append(kChunk, static_cast<char>('a' + i));
  std::thread producer([&] {
    for (int i = 0; i < 16; ++i) {
      router.emit_pty_data(id, std::span(reinterpret_cast<const std::uint8_t*>(sent.data()) + i * kChunk, kChunk));
      produced.fetch_add(1);
      router.wait_for_room(id);
    }
  });
  // Two chunks fill the window; two more are held, past the hold the producer waits.
  EXPECT_TRUE(eventually([&] { return produced.load() == 4; })) << "the producer runs until a little is held";
  std::this_thread::sleep_for(100ms);  // room for a wrong extra step to show
  EXPECT_EQ(produced.load(), 4) << "then it waits for the page";
  EXPECT_EQ(delivered_output(host, id).size(), 2 * kChunk) << "the page gets its window";
  EXPECT_TRUE(router.is_paused(id));
  router.emit_pty_data(other, std::vector<std::uint8_t>{'x'});
  EXPECT_EQ(delivered_output(host, other), "x") << "another session is not held";

  // The page draws what it got and says so, again and again.
  std::size_t acked = 0, most_unacked = 0;
  ASSERT_TRUE(eventually([&] {
    std::size_t got = delivered_output(host, id).size();
    most_unacked = std::max<std::size_t>(most_unacked, router.unacknowledged(id));
    router.acknowledge(id, got - acked);
    acked = got;
    return got == sent.size();
  }));
  producer.join();
  bool skipped = false;
  EXPECT_EQ(delivered_output(host, id, &skipped), sent);
  EXPECT_FALSE(skipped);
  EXPECT_LE(most_unacked, (64u << 10) + (256u << 10)) << "the window, and at most one held piece past it";
  router.acknowledge(id, 1u << 30);
  EXPECT_EQ(router.unacknowledged(id), 0u) << "more than was given counts as all of it";

  router.emit_pty_data(id, std::vector<std::uint8_t>(64u << 10, 'y'));  // fills the window again
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    router.emit_pty_data(id, std::vector<std::uint8_t>(128u << 10, 'z'));
    router.wait_for_room(id);
    released = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(released.load());
  router.forget(id);
  waiter.join();
  EXPECT_TRUE(released.load()) << "a forgotten session holds nobody";
}

// A page that never acknowledges is served as before; one that stops answering holds its
// producer only for a while, and its output then waits in the router (nothing skipped under
// the per-session bound) until the page acknowledges again.
TEST(EventRouter, PageWindowOnlyForPagesThatAcknowledgeAndNotForever) {
  RecordingHost host;
  EventRouter router(&host, RouterLimits{.page_window = 4096, .paused_hold = 1024, .paused_wait = 50ms});
  auto quiet = SessionId::new_v4(), gone = SessionId::new_v4();
  for (const auto& s : {quiet, gone}) {
    router.begin_buffering(s);
    router.subscribe(s);
  }
  router.acknowledge(gone, 0);
  std::string sent(64u << 10, 'q');
  for (std::size_t at = 0; at < sent.size(); at += 4096) {
    for (const auto& s : {quiet, gone}) {
      router.emit_pty_data(s, std::span(reinterpret_cast<const std::uint8_t*>(sent.data()) + at, 4096));
      router.wait_for_room(s);  // for `gone` the first wait runs out; the rest go on at once
    }
  }
  EXPECT_EQ(delivered_output(host, quiet), sent);
  EXPECT_EQ(delivered_output(host, gone).size(), 4096u);
  router.acknowledge(gone, 4096);
  ASSERT_TRUE(eventually([&] {
    auto got = delivered_output(host, gone).size();
    router.acknowledge(gone, 1u << 20);
    return got == sent.size();
  }));
  EXPECT_EQ(delivered_output(host, gone), sent);
  router.acknowledge(SessionId::new_v4(), 1);  // an unknown id is ignored
}

// An interrupt in a flood: the terminal's flush reaches a page that is far behind. The output
// held for it before the flush goes with the flush (the page would only let go of it), and
// the flush passes the closed window at once, since it is what lets the page go of the
// output it has not drawn; the prompt after it waits for the window as output does. Other
// events held before the flush keep their place. Both forms: the daemon's text and the
// in-process sessions' values.
TEST(EventRouter, AFlushTakesTheHeldOutputBeforeItAlong) {
  for (bool daemon : {true, false}) {
    SCOPED_TRACE(daemon ? "daemon text" : "in-process value");
    RecordingHost host;
    EventRouter router(&host, RouterLimits{.page_window = 64u << 10, .paused_hold = 64u << 10, .paused_wait = 10ms});
    auto id = SessionId::new_v4();
    router.begin_buffering(id);
    router.subscribe(id);
    router.acknowledge(id, 0);
    const std::vector<std::uint8_t> flood(32u << 10, 'y');
    for (int i = 0; i < 40; ++i) {
      router.emit_pty_data(id, flood);
      router.wait_for_room(id);  // runs out at once: the output is held here
      if (i == 20) router.emit(id, Json{{"type", "title_changed"}, {"title", "yes"}});
    }
    ASSERT_GT(router.held_bytes(id), 512u << 10) << "the page is far behind";
    if (daemon)
      router.emit_daemon_text(id, R"({"type":"output_flushed"})");
    else
      router.emit(id, Json{{"type", "output_flushed"}});
    router.emit_pty_data(id, std::vector<std::uint8_t>{'%', ' '});
    EXPECT_LT(router.held_bytes(id), 4096u) << "only the events around the flush stay held";
    std::vector<std::string> order;
    ASSERT_TRUE(eventually([&] {
      order.clear();
      for (const auto& e : host.emitted()) order.push_back(e.payload["event"]["type"]);
      return std::find(order.begin(), order.end(), "output_flushed") != order.end();
    })) << "the flush reaches the page without waiting for its window";
    EXPECT_FALSE(delivered_output(host, id).ends_with("% ")) << "the prompt is output: it waits for the window";

    router.acknowledge(id, delivered_output(host, id).size());
    ASSERT_TRUE(eventually([&] { return delivered_output(host, id).ends_with("% "); })) << "the prompt arrives";
    order.clear();
    for (const auto& e : host.emitted()) order.push_back(e.payload["event"]["type"]);
    auto flushed = std::find(order.begin(), order.end(), "output_flushed");
    EXPECT_EQ(std::count(order.begin(), flushed, "title_changed"), 1) << "the title went before the flush";
    EXPECT_EQ(std::count(flushed, order.end(), "pty_data"), 1) << "the prompt alone follows it";
    EXPECT_EQ(std::count(order.begin(), order.end(), "output_skipped"), 0);
    EXPECT_EQ(delivered_output(host, id).size(), (64u << 10) + 2) << "the window's worth of the flood, then the prompt";
  }
}

// An interrupt written to a session whose producer waits on the page: the producer reads on
// (its output held here, up to the interrupt's bound, nothing skipped), so the flush behind
// that output comes now and lets it go, instead of after the page has acknowledged all of
// it. Past the bound, and once the flush has come, the producer waits on the window again.
TEST(EventRouter, AnInterruptLetsItsProducerReachTheFlush) {
  constexpr std::size_t kChunk = 4096;
  constexpr int kChunks = 64;
  constexpr int kFlushAt = 12;
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "the flush comes" : "no flush");
    RecordingHost host;
    EventRouter router(&host, RouterLimits{.page_window = 2 * kChunk,
                                           .paused_hold = 2 * kChunk,
                                           .paused_wait = 60s,
                                           .interrupt_wait = 60s,
                                           .interrupt_hold = 32 * kChunk});
    auto id = SessionId::new_v4();
    router.begin_buffering(id);
    router.subscribe(id);
    router.acknowledge(id, 0);
    router.interrupt_sent(SessionId::new_v4());  // an unknown id is ignored
    std::atomic<int> produced{0};
    std::thread producer([&] {
      for (int i = 0; i < kChunks; ++i) {
        if (flush && i == kFlushAt) router.emit_daemon_text(id, R"({"type":"output_flushed"})");
        router.emit_pty_data(id, std::vector<std::uint8_t>(kChunk, static_cast<std::uint8_t>('a' + i % 26)));
        produced.fetch_add(1);
        router.wait_for_room(id);
      }
    });
    EXPECT_TRUE(eventually([&] { return produced.load() == 4; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(produced.load(), 4) << "the producer waits for the page";

    router.interrupt_sent(id);
    if (flush) {
      EXPECT_TRUE(eventually([&] { return produced.load() > kFlushAt; })) << "it reads on to the flush";
      EXPECT_TRUE(eventually([&] {
        for (const auto& e : host.emitted())
          if (e.payload["event"]["type"] == "output_flushed") return true;
        return false;
      })) << "the flush reaches the page at once";
      std::this_thread::sleep_for(50ms);
      EXPECT_LE(produced.load(), kFlushAt + 3) << "after the flush the window holds it again";
      EXPECT_LE(router.held_bytes(id), 3 * kChunk) << "the output before the flush went with it";
    } else {
      EXPECT_TRUE(eventually([&] { return router.held_bytes(id) > 32 * kChunk; })) << "it reads on";
      std::this_thread::sleep_for(50ms);
      EXPECT_LE(router.held_bytes(id), 33 * kChunk + 4096) << "up to the interrupt's bound";
      EXPECT_LT(produced.load(), kChunks);
    }
    std::size_t acked = 0;
    ASSERT_TRUE(eventually([&] {
      std::size_t got = delivered_output(host, id).size();
      router.acknowledge(id, got - acked);
      acked = got;
      return produced.load() == kChunks && router.held_bytes(id) == 0;
    }));
    producer.join();
    bool skipped = false;
    const std::string got = delivered_output(host, id, &skipped);
    EXPECT_FALSE(skipped) << "nothing was skipped";
    if (!flush) {
      EXPECT_EQ(got.size(), kChunks * kChunk) << "without a flush every byte reaches the page";
    }
  }
}

// Subscribing while events stream in: every event lands exactly once, in order, either in
// the backlog or in the live stream.
TEST(EventRouter, HandOverLosesAndRepeatsNothing) {
  RecordingHost host;
  EventRouter router(&host);
  SessionId id = SessionId::new_v4();
  router.begin_buffering(id);
  constexpr int kEvents = 5000;
  std::atomic<int> emitted{0};
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) {
      router.emit(id, Json{{"type", "title_changed"}, {"title", std::to_string(i)}});
      emitted.fetch_add(1);
    }
  });
  // Subscribes while the producer is under way.
  wait_until([&] { return emitted.load() >= kEvents / 10; }, kPatience, std::chrono::microseconds(50));
  auto backlog = router.subscribe(id);
  producer.join();
  std::vector<int> seen;
  for (auto& e : backlog) seen.push_back(std::stoi(e["title"].get<std::string>()));
  for (auto& e : host.emitted()) seen.push_back(std::stoi(e.payload["event"]["title"].get<std::string>()));
  ASSERT_FALSE(seen.empty());
  // The backlog keeps the newest 512, so the stream may begin later than 0; after that
  // nothing is missing or doubled.
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1) << "at " << i;
  EXPECT_EQ(seen.back(), kEvents - 1);
}

}  // namespace
}  // namespace corvel::plugin
