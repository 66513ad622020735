// The session pump driven through channels of its own (no PTY): source priority, when diffs
// go out, event order per chunk, the end of the stream, and flow control.
#include <corvel/core/session.hpp>
#include <corvel/testkit/wait.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace corvel::core;
using corvel::testkit::kPatience;
using corvel::testkit::wait_until;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

OutputBlock bytes(std::string_view s) {
  return OutputBlock(s.begin(), s.end());
}

struct Rig {
  SessionId id = SessionId::new_v4();
  std::shared_ptr<SharedBlockDetector> blocks = std::make_shared<SharedBlockDetector>(id, "/start");
  Sender<OutputBlock> out_tx;
  ResizeSender resize_tx;
  Receiver<SessionEvent> events;
  std::thread pump;
  std::optional<PumpInputs> inputs;

  explicit Rig(std::size_t output_capacity = 32, std::string transcript_dir = "/nonexistent-transcripts") {
    auto [otx, orx] = bounded_channel<OutputBlock>(output_capacity);
    auto [rtx, rrx] = resize_channel(orx);
    auto [etx, erx] = bounded_channel<SessionEvent>(kSessionEventCapacity);
    out_tx = std::move(otx);
    resize_tx = std::move(rtx);
    events = std::move(erx);
    inputs.emplace();
    inputs->id = id;
    inputs->size = {24, 80};
    inputs->transcript_dir = std::move(transcript_dir);
    inputs->blocks = blocks;
    inputs->events = std::move(etx);
    inputs->resize_rx = std::move(rrx);
    inputs->output_rx = std::move(orx);
  }
  void start() {
    pump = std::thread(session_pump, std::move(*inputs));
    inputs.reset();
  }
  ~Rig() {
    out_tx.reset();
    events.close();
    if (pump.joinable()) pump.join();
  }

  std::optional<SessionEvent> next(std::chrono::milliseconds within = 2000ms) {
    std::optional<SessionEvent> ev;
    if (events.recv_until(std::chrono::steady_clock::now() + within, ev) != RecvStatus::Item) return std::nullopt;
    return ev;
  }
  // The next event that is not a grid_diff.
  std::optional<SessionEvent> next_non_diff() {
    for (;;) {
      auto ev = next();
      if (!ev || !std::holds_alternative<event::GridDiffEv>(*ev)) return ev;
    }
  }
  std::vector<SessionEvent> drain_to_end() {
    out_tx.reset();
    std::vector<SessionEvent> all;
    while (auto ev = events.recv()) all.push_back(std::move(*ev));
    return all;
  }
};

// By value: the event it comes from is usually a temporary.
template <typename T>
T as(const std::optional<SessionEvent>& ev) {
  EXPECT_TRUE(ev.has_value());
  EXPECT_TRUE(ev && std::holds_alternative<T>(*ev)) << (ev ? session_event_tag(*ev) : "none");
  return ev && std::holds_alternative<T>(*ev) ? std::get<T>(*ev) : T{};
}

std::string row_text(const RowDiff& r) {
  std::string s;
  for (const Cell& c : r.cells)
    if (c.ch < 0x80) s.push_back(static_cast<char>(c.ch));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(SessionPump, FirstDiffAtOnceThenIdleSilenceThenOneExited) {
  Rig rig;
  rig.start();
  auto d = as<event::GridDiffEv>(rig.next()).diff;  // no output at all: the first tick sends it
  EXPECT_EQ(d.seq, 1u);
  EXPECT_EQ(d.rows.size(), 24u);
  EXPECT_EQ(d.size, (TermSize{24, 80}));
  // An idle screen sends nothing on later ticks.
  EXPECT_FALSE(rig.next(200ms));
  auto rest = rig.drain_to_end();
  ASSERT_EQ(rest.size(), 1u);  // the last flush finds nothing new
  EXPECT_EQ(std::get<event::Exited>(rest[0]).code, std::nullopt);
}

TEST(SessionPump, TitleFlushesAtTheEndOfItsChunk) {
  Rig rig;
  rig.start();
  as<event::GridDiffEv>(rig.next());
  ASSERT_FALSE(rig.out_tx.try_send(bytes("\x1b]2;one\x07mid\x1b]0;two\x07!")));
  EXPECT_EQ(as<event::PtyData>(rig.next()).bytes, bytes("\x1b]2;one\x07mid\x1b]0;two\x07!"));
  EXPECT_EQ(as<event::TitleChanged>(rig.next()).title, "two");  // one title for the chunk, the last
  auto d = as<event::GridDiffEv>(rig.next()).diff;
  EXPECT_EQ(d.title, "two");
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(row_text(d.rows[0]), "mid!");
  EXPECT_FALSE(rig.next(100ms));
}

// Blocks that were waiting one behind the other go on as one event, up to a read's size;
// an event the output itself causes (a title here) ends the run, so every event still comes
// after the output that led to it and before the output after it.
TEST(SessionPump, WaitingBlocksGoOnTogetherUntilAnotherEventOrAReadsSize) {
  Rig rig;
  for (auto block : {bytes("a"), bytes("b"), bytes("\x1b]2;T\x07"), bytes("c"), bytes("d")})
    ASSERT_FALSE(rig.out_tx.try_send(block));
  rig.start();
  EXPECT_EQ(as<event::PtyData>(rig.next()).bytes, bytes("ab\x1b]2;T\x07"));
  EXPECT_EQ(as<event::TitleChanged>(rig.next()).title, "T");
  as<event::GridDiffEv>(rig.next());
  EXPECT_EQ(as<event::PtyData>(rig.next()).bytes, bytes("cd"));
  EXPECT_EQ(row_text(as<event::GridDiffEv>(rig.next()).diff.rows.at(0)), "abcd");

  Rig big;
  const std::string k1(1000, 'x'), k3(3000, 'y');
  for (const auto& s : {k1, k1, k1, k1, k1, k3, k3}) ASSERT_FALSE(big.out_tx.try_send(bytes(s)));
  big.start();
  std::vector<std::size_t> sizes;
  while (sizes.size() < 3) {
    auto ev = big.next();
    ASSERT_TRUE(ev);
    if (auto* p = std::get_if<event::PtyData>(&*ev)) sizes.push_back(p->bytes.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4000, 4000, 3000}));
}

TEST(SessionPump, PendingResizeGoesBeforePendingOutput) {
  Rig rig;
  ASSERT_FALSE(rig.out_tx.try_send(bytes("hello")));
  ASSERT_FALSE(rig.resize_tx.try_send({10, 40}));
  rig.start();
  auto d = as<event::GridDiffEv>(rig.next()).diff;
  EXPECT_EQ(d.size, (TermSize{10, 40}));
  EXPECT_EQ(d.seq, 1u);
  for (const auto& r : d.rows) EXPECT_EQ(row_text(r), "");  // the output is not applied yet
  EXPECT_EQ(as<event::PtyData>(rig.next()).bytes, bytes("hello"));
  auto after = as<event::GridDiffEv>(rig.next()).diff;
  ASSERT_EQ(after.rows.size(), 1u);
  EXPECT_EQ(row_text(after.rows[0]), "hello");
  EXPECT_EQ(after.rows[0].cells.size(), 40u);

  // A resize to the same size changes nothing and sends nothing; another one sends at once.
  ASSERT_FALSE(rig.resize_tx.try_send({10, 40}));
  EXPECT_FALSE(rig.next(100ms));
  ASSERT_FALSE(rig.resize_tx.try_send({5, 20}));
  EXPECT_EQ(as<event::GridDiffEv>(rig.next()).diff.size, (TermSize{5, 20}));
}

TEST(SessionPump, BlockAndRunEventsFollowTheirChunk) {
  char tmpl[] = "/tmp/corvel-pump-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  Rig rig(32, (dir / "t").string());
  rig.start();
  auto send = [&](std::string_view s) { ASSERT_TRUE(rig.out_tx.send(bytes(s))); };

  send("\x1b]133;A\x07$ ");
  EXPECT_EQ(as<event::PtyData>(rig.next_non_diff()).bytes, bytes("\x1b]133;A\x07$ "));
  auto started = as<event::BlockStarted>(rig.next_non_diff()).block;
  EXPECT_EQ(started.prompt_row, 0u);

  const std::string e_chunk = "claude\r\n\x1b]633;E;claude\x07\x1b]133;C\x07";
  send(e_chunk);
  as<event::PtyData>(rig.next_non_diff());
  auto run = as<event::AgentRunStarted>(rig.next_non_diff()).run;
  EXPECT_EQ(run.block_id, started.id);
  EXPECT_EQ(run.kind, AgentKind::Claude);

  // Enough lines to scroll: rows are absolute, counted past the top of the screen.
  std::string body;
  for (int i = 0; i < 30; ++i) body += "line " + std::to_string(i) + "\r\n";
  send(body);
  as<event::PtyData>(rig.next_non_diff());
  const std::string d_chunk = "\x1b]133;D;7\x07\x1b]133;A\x07$ ";
  send(d_chunk);
  as<event::PtyData>(rig.next_non_diff());
  auto finished = as<event::BlockFinished>(rig.next_non_diff()).block;
  EXPECT_EQ(finished.id, started.id);
  EXPECT_EQ(finished.command, "claude");
  EXPECT_EQ(finished.exit_code, 7);
  EXPECT_EQ(finished.output_start_row, 1u);
  EXPECT_EQ(finished.output_end_row, 31u);
  auto run_done = as<event::AgentRunFinished>(rig.next_non_diff()).run;  // right after its block
  EXPECT_EQ(run_done.id, run.id);
  EXPECT_EQ(run_done.exit_code, 7);
  EXPECT_EQ(run_done.ended_at_ms, finished.ended_at_ms);
  EXPECT_EQ(as<event::BlockStarted>(rig.next_non_diff()).block.prompt_row, 31u);

  // The transcript: every chunk after the one with the command line, through the closing one.
  std::ifstream in(run.transcript_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), body + d_chunk);

  // A Bell never becomes an event of its own.
  send("\x07");
  as<event::PtyData>(rig.next_non_diff());
  auto rest = rig.drain_to_end();
  for (const auto& ev : rest) EXPECT_FALSE(std::holds_alternative<event::Bell>(ev));
  fs::remove_all(dir);
}

// A flush takes back the raw output the consumer has not taken yet and says so in its place;
// the grid keeps what it parsed, and output after the flush flows as before.
TEST(SessionPump, FlushTakesBackQueuedOutputButNotTheScreen) {
  // One block of room: each send returns once the pump has taken the block before it, so by
  // the last one the flush has been handled, and nothing has been read of the events yet.
  Rig rig(1);
  rig.start();
  for (auto block : {bytes("aaa\r\n"), bytes("bbb\r\n"), OutputBlock{}, bytes("^C"), bytes("!")})
    ASSERT_TRUE(rig.out_tx.send(block));
  auto all = rig.drain_to_end();
  std::string raw;
  std::size_t flushes = 0, raw_before_flush = 0;
  std::map<std::size_t, std::string> screen;
  for (const auto& ev : all) {
    if (std::holds_alternative<event::OutputFlushed>(ev)) ++flushes;
    if (auto* p = std::get_if<event::PtyData>(&ev)) {
      raw.append(p->bytes.begin(), p->bytes.end());
      if (flushes == 0) raw_before_flush += p->bytes.size();
    }
    if (auto* d = std::get_if<event::GridDiffEv>(&ev))
      for (const auto& r : d->diff.rows) screen[r.row] = row_text(r);
  }
  EXPECT_EQ(flushes, 1u);
  EXPECT_EQ(raw_before_flush, 0u);
  EXPECT_EQ(raw, "^C!");
  EXPECT_EQ(screen[0] + "|" + screen[1] + "|" + screen[2], "aaa|bbb|^C!");
}

// A flush the terminal has reported ahead of its mark: output up to the mark reaches the
// screen but not the consumer's raw output, even while the consumer keeps reading.
TEST(SessionPump, ReportedFlushHoldsBackRawOutputUntilItsMark) {
  Rig rig;
  auto reported = std::make_shared<std::atomic<std::uint64_t>>(1);
  rig.inputs->flushes = reported;
  rig.start();
  ASSERT_TRUE(rig.out_tx.send(bytes("aaa\r\n")));
  ASSERT_TRUE(rig.out_tx.send(bytes("bbb\r\n")));
  std::map<std::size_t, std::string> screen;
  std::size_t raw_events = 0;
  while (screen[1] != "bbb") {
    auto ev = rig.next();
    ASSERT_TRUE(ev) << "the screen never showed the output";
    if (std::holds_alternative<event::PtyData>(*ev)) ++raw_events;
    if (auto* d = std::get_if<event::GridDiffEv>(&*ev))
      for (const auto& r : d->diff.rows) screen[r.row] = row_text(r);
  }
  EXPECT_EQ(raw_events, 0u);
  ASSERT_TRUE(rig.out_tx.send(OutputBlock{}));
  ASSERT_TRUE(rig.out_tx.send(bytes("^C")));
  EXPECT_TRUE(std::holds_alternative<event::OutputFlushed>(*rig.next_non_diff()));
  EXPECT_EQ(as<event::PtyData>(rig.next_non_diff()).bytes, bytes("^C"));
}

TEST(SessionPump, DiffSequenceGrowsAndExitedComesLastOnce) {
  Rig rig;
  rig.start();
  std::vector<SessionEvent> all;
  // Every tenth row waits for a diff to go out, so the rows leave in diffs of several ticks.
  auto through_a_diff = [&] {
    while (auto ev = rig.next(kPatience)) {
      all.push_back(std::move(*ev));
      if (std::holds_alternative<event::GridDiffEv>(all.back())) return true;
    }
    return false;
  };
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(rig.out_tx.send(bytes("row " + std::to_string(i) + "\r\n")));
    if (i % 10 == 0) {
      ASSERT_TRUE(through_a_diff()) << "row " << i;
    }
  }
  auto rest = rig.drain_to_end();
  all.insert(all.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  ASSERT_FALSE(all.empty());
  std::uint64_t last_seq = 0;
  int diffs = 0, exited = 0;
  std::string data;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (auto* d = std::get_if<event::GridDiffEv>(&all[i])) {
      EXPECT_GT(d->diff.seq, last_seq);
      last_seq = d->diff.seq;
      ++diffs;
    } else if (auto* p = std::get_if<event::PtyData>(&all[i])) {
      data.append(p->bytes.begin(), p->bytes.end());
    } else if (std::holds_alternative<event::Exited>(all[i])) {
      ++exited;
      EXPECT_EQ(i, all.size() - 1);
    }
  }
  EXPECT_EQ(exited, 1);
  EXPECT_GE(diffs, 3);
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "row " + std::to_string(i) + "\r\n";
  EXPECT_EQ(data, expected);
}

// A consumer that stops reading stalls the pump and then the producer, without losing a byte:
// the event channel fills to its capacity, the output channel to its own, and the producer's
// sends wait. Once the consumer reads again every chunk arrives, in order.
TEST(SessionPump, StalledConsumerStallsTheProducerAndLosesNothing) {
  Rig rig(4);
  rig.start();
  constexpr int kChunks = 2000;
  // Each chunk is over half a read's size, so no two of them ever go out as one event: the
  // events fill up whatever the pump's pace against the producer's.
  auto chunk = [](int i) {
    std::string s = "chunk " + std::to_string(i) + ";";
    s.resize(kSessionRawRunBytes / 2 + 1, '.');
    return s;
  };
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 0; i < kChunks; ++i) {
      if (!rig.out_tx.send(bytes(chunk(i)))) return;
      sent.fetch_add(1);
    }
    rig.out_tx.reset();
  });
  wait_until([&] { return rig.events.size() >= kSessionEventCapacity; }, kPatience);
  ASSERT_EQ(rig.events.size(), kSessionEventCapacity);
  // The producer has run into the full output channel once its count stops moving; nothing
  // else marks that from here.
  int stalled_at = -1;
  wait_until(
      [&] {
        const int now = sent.load();
        const bool still = now == stalled_at;
        stalled_at = now;
        return still;
      },
      kPatience, 50ms);
  EXPECT_LT(stalled_at, 300);          // about 256 events + the pump's chunk + 4 queued
  std::this_thread::sleep_for(100ms);  // the stimulus: time in which a producer that was not held would go on
  EXPECT_EQ(sent.load(), stalled_at);

  std::string data;
  int exited = 0;
  while (auto ev = rig.events.recv()) {
    if (auto* p = std::get_if<event::PtyData>(&*ev)) data.append(p->bytes.begin(), p->bytes.end());
    if (std::holds_alternative<event::Exited>(*ev)) ++exited;
  }
  producer.join();
  std::string expected;
  for (int i = 0; i < kChunks; ++i) expected += chunk(i);
  EXPECT_EQ(data, expected);
  EXPECT_EQ(exited, 1);
}

TEST(SessionPump, GoneConsumerNeitherBlocksNorStopsThePump) {
  Rig rig(4);
  rig.events.close();
  rig.start();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(rig.out_tx.send(bytes("x\r\n")));
  rig.out_tx.reset();
  rig.pump.join();  // ends by itself once the output has ended
}

TEST(SessionPump, SetCwdLandsInTheOpenBlock) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.out_tx.send(bytes("\x1b]133;A\x07")));
  as<event::PtyData>(rig.next_non_diff());
  as<event::BlockStarted>(rig.next_non_diff());
  {
    std::lock_guard lk(rig.blocks->mu);
    rig.blocks->detector.set_cwd("/elsewhere");
  }
  ASSERT_TRUE(rig.out_tx.send(bytes("\x1b]133;D;0\x07")));
  as<event::PtyData>(rig.next_non_diff());
  EXPECT_EQ(as<event::BlockFinished>(rig.next_non_diff()).block.cwd, "/elsewhere");
}

}  // namespace
