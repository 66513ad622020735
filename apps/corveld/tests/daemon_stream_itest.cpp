// The real corveld's event stream under load: full-screen redraws beside a client that does
// not read, a client that pauses, huge terminal sizes, and writes that wait while their
// session is killed.
#include "support/daemon_fixture.hpp"

#include <corvel/core/grid.hpp>
#include <corvel/core/json.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

using namespace corvel;
using namespace corvel::testing;
using namespace std::chrono_literals;
namespace req = corvel::protocol::request;
namespace rep = corvel::protocol::reply;
using protocol::DaemonErrorCode;

namespace {

class DaemonStream : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = (dir_.path() / "s" / "corveld.sock").string();
    daemon_ = std::make_unique<DaemonProcess>(dir_.path(), std::vector<std::string>{"--socket", socket_});
    ASSERT_TRUE(daemon_->wait_listening(socket_)) << daemon_->stderr_text();
  }

  core::SessionId spawn(Client& c, std::uint16_t rows = 24, std::uint16_t cols = 80) {
    auto opts = shell_opts(dir_.path());
    opts.rows = rows;
    opts.cols = cols;
    auto r = c.call(req::Spawn{opts});
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::get<rep::Spawn>(*r).session_id : core::SessionId{};
  }

  static protocol::ReplyResult type(Client& c, const core::SessionId& id, const std::string& line) {
    return c.call(req::Write{id, std::vector<std::uint8_t>(line.begin(), line.end())});
  }

  TempDir dir_;
  std::string socket_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// Reads every frame of one connection on a thread of its own, counting what one session sent.
struct Reader {
  Reader(const std::string& socket, core::SessionId id) : client(socket), session(id) {}
  // Once the Hello is answered the connection receives every later event.
  void start() {
    ASSERT_TRUE(client.call(req::Hello{"t", protocol::PROTOCOL_VERSION}));
    // No read time-out: one that struck inside a frame would put the stream out of step.
    (void)protocol::set_socket_timeouts(client.fd(), 0ms);
    thread = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));  // the stimulus: a client that pauses
      while (!stop.load()) {
        auto f = protocol::read_server_frame(client.fd());
        if (!f || !*f) return;
        auto* e = std::get_if<protocol::server::Event>(&**f);
        if (!e || e->event.session_id != session) continue;
        // The type comes first in the daemon's JSON: no need to parse a whole screen's diff.
        const std::string& json = e->event.json;
        auto is = [&](std::string_view type) { return json.starts_with("{\"type\":\"" + std::string(type) + "\""); };
        if (is("pty_data"))
          received += pty_byte_count(e->event);
        else if (is("output_skipped"))
          skipped += nlohmann::json::parse(json).at("bytes").get<std::uint64_t>();
        else if (is("exited"))
          exited = true;
      }
    });
  }
  ~Reader() {
    stop = true;
    ::shutdown(client.fd(), SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }
  Client client;
  core::SessionId session;
  std::atomic<bool> stop{false}, exited{false};
  std::atomic<std::uint64_t> received{0}, skipped{0};
  int pause_ms = 0;  // before the first read
  std::thread thread;
};

}  // namespace

// A 50x200 full-screen redraw loop beside a client that never reads: the broadcast holds a
// bounded number of bytes, and what every receiver has taken is let go.
TEST_F(DaemonStream, RedrawLoopBesideAStuckClientKeepsMemoryBounded) {
#if defined(CORVEL_ASAN) || defined(CORVEL_TSAN)
  // Every diff costs the instrumented daemon many times more: a smaller screen keeps the
  // flow of events (and the end of the session) within the test's deadlines.
  const std::uint16_t rows = 24, cols = 80;
  const auto exit_limit = 120s;
#else
  const std::uint16_t rows = 50, cols = 200;
  const auto exit_limit = 20s;
#endif
  Client control(socket_);
  const auto id = spawn(control, rows, cols);
  Reader live(socket_, id);
  live.start();
  Client stuck(socket_);  // says hello (a connection that never speaks is closed), never reads
  stuck.send(1, req::Hello{"t", protocol::PROTOCOL_VERSION});
  ASSERT_TRUE(control.call(req::Hello{"t", protocol::PROTOCOL_VERSION}));
  const std::size_t before = rss_kib(daemon_->pid());
  // Every frame erases the whole screen in another colour, paced like a program's redraws:
  // a few bytes of output, and a diff of every cell at each flush.
  ASSERT_TRUE(type(control, id,
                   "while :; do printf '\\033[H\\033[41m\\033[2J'; sleep 0.01; printf '\\033[H\\033[44m\\033[2J'; "
                   "sleep 0.01; done\n"));

  std::size_t during = 0;
  for (auto end = std::chrono::steady_clock::now() + 12s; std::chrono::steady_clock::now() < end;) {
    during = std::max(during, rss_kib(daemon_->pid()));
    std::this_thread::sleep_for(50ms);  // the stimulus: twelve seconds of redraws, sampled
  }
  EXPECT_GT(live.received.load(), 0u) << "the redraw loop did not run";
  ASSERT_TRUE(control.call(req::Kill{id}));
  ASSERT_TRUE(wait_until([&] { return live.exited.load(); }, exit_limit, 20ms));
  std::this_thread::sleep_for(1s);  // a figure, not a condition: let the last frames go
  const std::size_t after = rss_kib(daemon_->pid());
  std::printf(
      "[ figure   ] daemon RSS, %ux%u redraw loop beside a stuck client: %zu KiB before, %zu KiB peak, %zu KiB after\n",
      rows, cols, before, during, after);
#if !defined(CORVEL_TSAN)  // its shadow memory grows with every byte the daemon touches
  std::size_t bound_kib = 200 * 1024;
#if defined(CORVEL_ASAN)
  bound_kib += 256 * 1024;  // freed memory waits in the sanitizer's quarantine first
#endif
  EXPECT_LT(during - before, bound_kib) << "the broadcast holds events by count, not by bytes";
#endif
}

// A client that pauses longer than the daemon waits for it skips output, and is told exactly
// how much: what it received and what it was told it skipped add up to what a client that
// kept up received.
TEST_F(DaemonStream, SkippedOutputReachesTheClientAsAnExactCount) {
  Client control(socket_);
  control.send(100, req::Spawn{shell_opts(dir_.path())});
  std::vector<protocol::DaemonEvent> early;  // the first output may overtake the reply
  auto spawned = control.reply(&early);
  ASSERT_TRUE(spawned && spawned->result);
  const auto id = std::get<rep::Spawn>(*spawned->result).session_id;
  // The prompt is out before the readers join, so both see the same output from then on.
  std::string prompt;
  auto take = [&](const protocol::DaemonEvent& ev) {
    if (ev.session_id == id) append_pty_bytes(ev, prompt);
    return prompt.ends_with("$ ");
  };
  for (const auto& ev : early) take(ev);
  ASSERT_TRUE(prompt.ends_with("$ ") || control.events_until(take, kPatience)) << prompt;
  Reader steady(socket_, id), pausing(socket_, id);
  pausing.pause_ms = 4000;
  steady.start();
  pausing.start();
  ASSERT_TRUE(control.call(req::Hello{"t", protocol::PROTOCOL_VERSION}));
  ASSERT_TRUE(type(control, id, "seq 1 3000000; exit\n"));
  // Every connection is sent every event: the control one, read no more, goes, so that a lag
  // in the daemon's log is one of the two readers'.
  ::shutdown(control.fd(), SHUT_RDWR);
  ASSERT_TRUE(wait_until([&] { return steady.exited.load() && pausing.exited.load(); }, 120s, 20ms))
      << daemon_->stderr_text();
  const bool lagged = daemon_->stderr_text().find("[corveld] WARN broadcast lagged by ") != std::string::npos;
  std::printf(
      "[ figure   ] pausing client: %llu bytes received, %llu told skipped; steady client: %llu + %llu\n",
      static_cast<unsigned long long>(pausing.received.load()), static_cast<unsigned long long>(pausing.skipped.load()),
      static_cast<unsigned long long>(steady.received.load()), static_cast<unsigned long long>(steady.skipped.load()));
  EXPECT_EQ(pausing.received + pausing.skipped, steady.received + steady.skipped);
  EXPECT_GT(steady.received + steady.skipped, 20'000'000u);
  if (lagged && steady.skipped == 0) {
    EXPECT_GT(pausing.skipped.load(), 0u);
  }
}

// Sizes whose full screen would not fit one frame are cut to one that does, on the PTY and
// in the grid alike, and the diff reports the size applied.
TEST_F(DaemonStream, HugeTerminalSizesAreClampedAndReported) {
  Client c(socket_);
  struct Case {
    std::uint16_t rows, cols;
  };
  const core::SessionId id = spawn(c, 65535, 65535);
  bool first = true;
  for (Case size : {Case{65535, 65535}, Case{300, 400}, Case{40, 100}}) {
    SCOPED_TRACE(std::to_string(size.rows) + "x" + std::to_string(size.cols));
    auto [rows, cols] = core::clamp_terminal_size({size.rows, size.cols});
    EXPECT_LE(std::size_t(rows) * cols, core::Grid::kMaxCells);
    if (!first) {
      ASSERT_TRUE(c.call(req::Resize{id, size.rows, size.cols}));
    }
    first = false;
    // Looked for in the text: a diff of a whole 65535-column row is megabytes of JSON. On a
    // loaded machine a slow reader may be skipped past the one diff a resize makes, so the
    // command is typed again (each run draws new diffs) until both are seen.
    const std::string want = "\"size\":[" + std::to_string(rows) + "," + std::to_string(cols) + "]";
    const std::string expect = "size: " + std::to_string(rows) + " " + std::to_string(cols);
    bool diff_seen = false;
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!(diff_seen && seen.find(expect) != std::string::npos) && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(type(c, id, "stty size | sed 's/^/si''ze: /'\n"));
      c.events_until(
          [&](const protocol::DaemonEvent& ev) {
            if (ev.session_id != id) return false;
            if (ev.json.starts_with("{\"type\":\"grid_diff\"") && ev.json.find(want) != std::string::npos)
              diff_seen = true;
            append_pty_bytes(ev, seen);
            return diff_seen && seen.find(expect) != std::string::npos;
          },
          10s);
    }
    EXPECT_TRUE(diff_seen) << "no grid_diff reported " << want;
    EXPECT_NE(seen.find(expect), std::string::npos) << seen.substr(seen.size() > 400 ? seen.size() - 400 : 0);
  }
  EXPECT_TRUE(c.call(req::Kill{id}));
}

// A write waiting behind a blocked write fails with the session's not-found error once the
// session is killed meanwhile, instead of reporting bytes delivered that went nowhere.
TEST_F(DaemonStream, WriteQueuedBehindABlockedWriteFailsAfterAKill) {
  Client control(socket_);
  const auto id = spawn(control);
  // A program that never reads its input: a flood fills the terminal's input queue.
  const auto asleep = dir_.path() / "asleep.flag";
  ASSERT_TRUE(type(control, id, "touch " + asleep.string() + "; exec sleep 600\n"));
  // The shell reads nothing more once it runs that line; sleep never reads at all.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(asleep); }, kPatience));
  std::string flood;
  for (int i = 0; i < 500000; ++i) flood += "a\n";
  Client blocked(socket_), queued(socket_);
  blocked.send(1, req::Write{id, std::vector<std::uint8_t>(flood.begin(), flood.end())});
  bool answered = false;
  for (auto until = std::chrono::steady_clock::now() + 500ms; !answered && std::chrono::steady_clock::now() < until;) {
    auto f = blocked.next(100ms);
    answered = f && std::holds_alternative<protocol::server::Reply>(*f);
  }
  ASSERT_FALSE(answered) << "the flood should be waiting for room";
  queued.send(2, req::Write{id, {'x'}});
  std::this_thread::sleep_for(500ms);  // the stimulus: lets the small write reach the session's writer lock
  ASSERT_TRUE(control.call(req::Kill{id}));

  const std::string not_found = "session not found: " + id.debug();
  for (Client* c : {&queued, &blocked}) {
    auto r = c->reply();
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->result) << "a write after the kill was acknowledged";
    EXPECT_EQ(r->result.error().code, DaemonErrorCode::Io);
    EXPECT_EQ(r->result.error().message, not_found);
  }
}

// The writer that carries a connection's replies also carries every event: while a session
// floods that connection, each request is still answered long before the flood is over, and
// no event of the flood is lost or reordered around the replies.
TEST_F(DaemonStream, RepliesGetThroughAFloodOnTheSameConnection) {
  Client c(socket_);
  const auto id = spawn(c);
#if defined(CORVEL_ASAN) || defined(CORVEL_TSAN)
  const int lines = 1'000'000;  // the instrumented daemon is many times slower: still a flood
#else
  const int lines = 4'000'000;
#endif
  // Sent without waiting for its reply: the first output may come before it.
  const std::string line = "printf '\\123TART'; seq 1 " + std::to_string(lines) + "; exit\n";
  c.send(1, req::Write{id, std::vector<std::uint8_t>(line.begin(), line.end())});
  std::string out;
  bool exited = false;
  // Reads until the reply `want` arrives, keeping the output; false if the session ended first.
  auto reply_before_exit = [&](std::uint64_t want) {
    for (;;) {
      auto f = c.next(30s);
      if (!f) return false;
      if (auto* r = std::get_if<protocol::server::Reply>(&*f)) {
        if (r->id == want) return true;
        continue;
      }
      const auto& ev = std::get<protocol::server::Event>(*f).event;
      if (ev.json.starts_with("{\"type\":\"exited\"")) {
        exited = true;
        return false;
      }
      (void)core::read_daemon_pty_data(ev.json, out);
    }
  };
  while (out.find("START") == std::string::npos || out.size() < out.find("START") + 100'000) {
    auto f = c.next(30s);
    ASSERT_TRUE(f) << "no output from seq";
    if (auto* e = std::get_if<protocol::server::Event>(&*f)) (void)core::read_daemon_pty_data(e->event.json, out);
  }
  for (std::uint64_t i = 0; i < 10; ++i) {
    c.send(1000 + i, req::Hello{"t", protocol::PROTOCOL_VERSION});
    ASSERT_TRUE(reply_before_exit(1000 + i)) << "reply " << i << " waited for the flood to end";
  }
  // No request has the id 0: this reads the rest of the flood.
  ASSERT_FALSE(reply_before_exit(0));
  ASSERT_TRUE(exited) << "the stream ended without exited";
  // Every number once, in order, with the terminal's CR LF.
  const std::string printed = out.substr(out.find("START") + 5);
  std::string want;
  want.reserve(printed.size());
  for (int n = 1; n <= lines; ++n) want += std::to_string(n) + "\r\n";
  EXPECT_TRUE(printed == want) << printed.size() << " bytes after the marker, " << want.size() << " expected";
}

// Thousands of small writes of a real shell, each its own read of the terminal or gathered
// with others: every connection receives the same events in the same order (the batches the
// reader, the session and the writers hand on change how many go at once, never which or in
// what order), the output in the order the shell wrote it, and `exited` last. A watcher the
// sessions stopped waiting for (a machine so busy that it took nothing for seconds) may skip
// output, said so by an `output_skipped` in its place; what it received keeps the order.
TEST_F(DaemonStream, ManySmallEventsArriveInTheSameOrderOnEveryConnection) {
  constexpr int kLines = 2000;
  struct Seen {
    std::vector<std::string> events;  // each event's text; a grid diff by its sequence number
    std::string output;
    std::vector<std::size_t> skips;  // where in `output` an output_skipped came
    bool exited = false;
  };
  auto watch = [](Client& c, core::SessionId id, Seen& seen) {
    return std::thread([&c, id, &seen] {
      while (!seen.exited) {
        auto f = c.next();
        if (!f) return;
        auto* e = std::get_if<protocol::server::Event>(&*f);
        if (!e || e->event.session_id != id) continue;
        const std::string type = event_type(e->event);
        // Read as fast as it comes, without parsing the screens.
        if (type == "grid_diff") {
          const std::string& j = e->event.json;
          const std::size_t from = std::strlen(R"({"type":"grid_diff","diff":{"seq":)");
          seen.events.push_back("grid_diff " + j.substr(from, j.find(',', from) - from));
        } else {
          seen.events.push_back(e->event.json);
        }
        if (type == "output_skipped") seen.skips.push_back(seen.output.size());
        append_pty_bytes(e->event, seen.output);
        if (type == "exited") seen.exited = true;
      }
    });
  };
  Client a(socket_), b(socket_);
  ASSERT_TRUE(a.call(req::Hello{"t", protocol::PROTOCOL_VERSION}));
  ASSERT_TRUE(b.call(req::Hello{"t", protocol::PROTOCOL_VERSION}));
  // Spawned on a third connection, so that both watchers see the session from its first
  // event; it goes once the command is typed, so that the sessions never wait for it.
  auto control = std::make_unique<Client>(socket_);
  auto id = spawn(*control, 6, 30);  // small screens: the watchers keep up with ease
  Seen seen_a, seen_b;
  std::thread ta = watch(a, id, seen_a), tb = watch(b, id, seen_b);
  // The shell lingers a moment after its output: an exit right behind it may lose the end of
  // it to the terminal's hang-up, whichever way it is read.
  EXPECT_TRUE(type(*control, id,
                   "i=0; while [ $i -lt " + std::to_string(kLines) +
                       " ]; do i=$((i+1)); echo \"L$i\"; done; /bin/sleep 0.5; exit 3\n"));
  control.reset();
  ta.join();
  tb.join();

  for (const Seen* seen : {&seen_a, &seen_b}) {
    ASSERT_TRUE(seen->exited);
    EXPECT_EQ(seen->events.back(), R"({"type":"exited","code":3})");
    EXPECT_EQ(std::count_if(seen->events.begin(), seen->events.end(),
                            [](const std::string& e) { return e.starts_with(R"({"type":"exited")"); }),
              1);
    // The lines in the order written, each once; a gap only where output was said skipped.
    const std::string& out = seen->output;
    std::size_t at = out.find("L1\r\n");  // the first may follow the prompt, typed ahead of it
    if (at == std::string::npos) {
      ASSERT_FALSE(seen->skips.empty()) << "the first line is missing with nothing said skipped";
      at = out.find("\nL");
    }
    int last = 0, gaps = 0;
    std::size_t last_at = 0;
    while (at != std::string::npos && at < out.size()) {
      const std::size_t num = out.find('L', at) + 1;
      const std::size_t end = out.find('\r', num);
      if (end == std::string::npos || !std::isdigit(static_cast<unsigned char>(out[num]))) break;
      const int n = std::stoi(out.substr(num, end - num));
      if (n != last + 1) {
        ++gaps;
        EXPECT_GT(n, last) << "line " << n << " after line " << last;
        EXPECT_TRUE(std::any_of(seen->skips.begin(), seen->skips.end(),
                                [&](std::size_t skip) { return skip >= last_at && skip <= num; }))
            << "line " << n << " after line " << last << " with nothing said skipped";
      }
      last = n;
      last_at = at;
      at = out.find("\nL", end);
    }
    // The end is missing only where a watcher that fell behind was told so after its last line.
    if (last != kLines) {
      EXPECT_TRUE(
          std::any_of(seen->skips.begin(), seen->skips.end(), [&](std::size_t skip) { return skip >= last_at; }))
          << "the output ends at line " << last << " of " << kLines << " with nothing said skipped";
    }
    EXPECT_LE(static_cast<std::size_t>(gaps), seen->skips.size());
  }
  // Whatever one watcher received, the other did too, in the same order, unless one skipped.
  if (seen_a.skips.empty() && seen_b.skips.empty()) {
    EXPECT_EQ(seen_a.events, seen_b.events);
  }
  // The grid diffs come in their own order.
  for (const Seen* seen : {&seen_a, &seen_b}) {
    long last = 0;
    for (const auto& e : seen->events) {
      if (!e.starts_with("grid_diff ")) continue;
      const long seq = std::stol(e.substr(10));
      EXPECT_GT(seq, last);
      last = seq;
    }
  }
}
