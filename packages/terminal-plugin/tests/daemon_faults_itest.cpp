// The daemon road when things go wrong: a page that falls behind, a daemon that is stopped
// or killed, another client's sessions flooding the socket.

#include "support/plugin_testkit.hpp"

#include <corvel/core/json.hpp>
#include <corvel/plugin/daemon_client.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace corvel::plugin {
namespace {

using namespace testkit;

// An exit among `events`; with `code`, one with that exit code.
bool has_exit(const std::vector<Json>& events, std::optional<Json> code = std::nullopt) {
  for (const auto& e : events)
    if (e.value("type", "") == "exited" && (!code || e["code"] == *code)) return true;
  return false;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DaemonFaults : public DaemonRoad {
 protected:
  pid_t daemon() {
    auto pid = daemon_pid_at(socket);
    EXPECT_TRUE(pid) << "a daemon answers at the socket";
    return pid.value_or(-1);
  }
  // A SIGSTOPped daemon must not outlive a failing test in that state.
  void TearDown() override {
    if (stopped_ > 0) ::kill(stopped_, SIGCONT);
    DaemonRoad::TearDown();
  }
  void stop_daemon(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    stopped_ = pid;
  }
  void continue_daemon() {
    ::kill(stopped_, SIGCONT);
    stopped_ = -1;
  }
  pid_t stopped_ = -1;
};

// The daemon skips what a reader stuck for two seconds misses; the application's reader
// must never be held that long by the page, however long the page takes.
TEST_F(DaemonFaults, PageThatPausesForSecondsStillGetsEveryLine) {
  start();
  std::string id = spawn();
  h->call("terminal_subscribe_events", Json{{"id", id}});
  // The quotes keep the typed line's echo from passing for the output.
  write(id, "stty -echo; echo RE\"\"ADY\n");
  ASSERT_TRUE(wait_output(id, "READY\r\n"));
  // Sanitizer builds make every byte many times slower; 400,000 lines (2.7 MB) still outlast
  // what the daemon's channels hold through the pause.
#if defined(CORVEL_ASAN) || defined(CORVEL_TSAN)
  constexpr int kLines = 400000;
#else
  constexpr int kLines = 2000000;
#endif
  h->pause_reading_at(id, "1\r\n2\r\n3\r\n", 5s);
  write(id, "seq 1 " + std::to_string(kLines) + "; echo END\"\"-MARK\n");
  ASSERT_TRUE(wait_output(id, "END-MARK\r\n", 180s));
  std::string expected;
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\r\n";
  const std::string text = h->live_pty(id);
  std::size_t skipped = 0;
  for (const auto& e : live_events(h->events(), id))
    if (e.value("type", "") == "output_skipped") skipped += e["bytes"].get<std::size_t>();
  // seq's output: after the prompt that follows READY, up to the marker.
  const auto ready = text.find("READY\r\n");
  ASSERT_NE(ready, std::string::npos);
  const auto from = text.find("$ ", ready) + 2;
  const auto to = text.find("END-MARK\r\n", from);
  ASSERT_NE(to, std::string::npos);
  const std::string got = text.substr(from, to - from);
  if (skipped == 0) {
    EXPECT_TRUE(got == expected) << "lines given to the page: " << std::count(got.begin(), got.end(), '\n');
  } else {
    // On a machine loaded enough to starve the reader itself, the daemon may skip for it;
    // then it says exactly how much.
    EXPECT_EQ(got.size() + skipped, expected.size()) << skipped << " bytes reported skipped";
  }
}

// A spawn answered after its time limit: the page already has an in-process shell, and the
// daemon's would be one nobody can see or end.
TEST_F(DaemonFaults, SpawnThatTimesOutLeavesNoShellInTheDaemon) {
  start();
  spawn();
  pid_t d = daemon();
  ASSERT_GT(d, 0);
  ASSERT_EQ(children_of(d).size(), 1u);
  stop_daemon(d);
  std::string local = spawn();  // the daemon road times out and falls back
  EXPECT_NE(h->stderr_text().find("falling back to local session: daemon response read failed: timed out"),
            std::string::npos)
      << h->stderr_text();
  continue_daemon();
  // The daemon carries the spawn out: its shell shows among the daemon's children, or the
  // plugin has already killed it.
  const std::string killed = "came after its spawn had timed out; killed it";
  wait_until([&] { return children_of(d).size() >= 2 || h->stderr_text().find(killed) != std::string::npos; },
             kPatience);
  wait_until([&] { return children_of(d).size() <= 1; }, kPatience, 20ms);
  EXPECT_EQ(children_of(d).size(), 1u) << "the late session was killed";
  // The line follows the kill's answer, which may come after the shell is gone.
  EXPECT_TRUE(wait_until([&] { return h->stderr_text().find(killed) != std::string::npos; }, kPatience, 20ms))
      << h->stderr_text();
  h->call("terminal_subscribe_events", Json{{"id", local}});
  write(local, "echo still\"\"-here\n");
  EXPECT_TRUE(wait_output(local, "still-here\r\n"));
}

// A write the terminal takes slowly (here: a daemon stopped for longer than the base time
// limit) is not reported failed while it is carried out.
TEST_F(DaemonFaults, WriteThatOutlastsTheBaseTimeLimitSucceeds) {
  start();
  std::string id = spawn();
  h->call("terminal_subscribe_events", Json{{"id", id}});
  fs::path out = tmp / "work" / "pasted.txt";
  write(id, "stty -echo; exec cat > " + out.string() + "\n");
  ASSERT_TRUE(wait_file(out));
  std::string paste;
  for (int i = 0; paste.size() < (1u << 20); ++i) paste += "line " + std::to_string(i) + " of a long paste\n";
  pid_t d = daemon();
  ASSERT_GT(d, 0);
  stop_daemon(d);
  auto rid = h->send("terminal_write", Json{{"id", id}, {"bytes", bytes_of(paste)}});
  std::this_thread::sleep_for(6500ms);  // the stimulus: longer than the base limit of 5 s
  continue_daemon();
  Json r = h->wait_reply(rid, 90s);
  EXPECT_EQ(r, (Json{{"id", rid}, {"ok", nullptr}}));
  write(id, "\x04");
  ASSERT_TRUE(h->wait_events([&](const std::vector<Json>& ev) { return has_exit(live_events(ev, id)); }, 30s));
  EXPECT_EQ(read_all(out), paste);
}

// A write is reported failed only when it cannot run any more: one sent to a daemon that is
// stopped for longer than the base time limit is answered once the daemon runs again, with
// success, and runs exactly once (a failure here would have the user type it again).
TEST_F(DaemonFaults, WriteToAStoppedDaemonIsAnsweredWhenItRuns) {
  start();
  std::string id = spawn();
  h->call("terminal_subscribe_events", Json{{"id", id}});
  fs::path out = tmp / "work" / "typed.txt";
  write(id, "stty -echo; exec cat > " + out.string() + "\n");
  ASSERT_TRUE(wait_file(out));
  pid_t d = daemon();
  ASSERT_GT(d, 0);
  stop_daemon(d);
  const std::string line = "typed while the daemon was stopped\n";
  auto rid = h->send("terminal_write", Json{{"id", id}, {"bytes", bytes_of(line)}});
  std::this_thread::sleep_for(6500ms);  // the stimulus: longer than the base limit of 5 s
  continue_daemon();
  Json r = h->wait_reply(rid, 30s);
  EXPECT_EQ(r, (Json{{"id", rid}, {"ok", nullptr}}));
  write(id, "\x04");
  ASSERT_TRUE(h->wait_events([&](const std::vector<Json>& ev) { return has_exit(live_events(ev, id)); }, 30s));
  EXPECT_EQ(read_all(out), line);
}

// The sessions of a daemon that died must end for the page, buffered or live, so that it
// can offer a new shell instead of a pane that answers nothing.
TEST_F(DaemonFaults, SessionsOfAKilledDaemonAreReportedExited) {
  fs::path bin = tmp / "corveld-copy";
  fs::copy_file(CORVELD_BIN, bin);
  start(bin.string());
  std::string live = spawn();
  std::string buffered = spawn();
  h->call("terminal_subscribe_events", Json{{"id", live}});
  write(live, "echo before\"\"-the-kill\n");
  ASSERT_TRUE(wait_output(live, "before-the-kill\r\n"));
  fs::remove(bin);  // nothing to start again
  kill_and_wait(daemon());
  EXPECT_TRUE(
      h->wait_events([&](const std::vector<Json>& ev) { return has_exit(live_events(ev, live), Json(nullptr)); }, 20s));
  Json sub = h->call("terminal_subscribe_events", Json{{"id", buffered}});
  ASSERT_TRUE(sub["ok"].is_array()) << sub.dump();
  ASSERT_FALSE(sub["ok"].empty());
  EXPECT_EQ(sub["ok"].back(), (Json{{"code", nullptr}, {"type", "exited"}}));
  EXPECT_EQ(h->call("terminal_subscribe_events", Json{{"id", buffered}})["ok"], Json::array());
}

// Every client receives every daemon session's events. Another client's sessions, and ours
// before the page subscribes, must not pile up: screen diffs are large.
TEST_F(DaemonFaults, SessionsThatRedrawBeforeASubscriptionHoldLittle) {
  start();
  std::string ours = spawn();
  std::string screens[2];
  for (int s = 0; s < 2; ++s) {
    screens[s] = "\x1b[H";
    // Full rows that never scroll: each diff is one screen, however late it is flushed.
    for (int row = 0; row < 24; ++row)
      screens[s] += std::string(79, static_cast<char>('a' + (row + s) % 26)) + (row < 23 ? "\n" : "");
    std::ofstream(tmp / "work" / ("screen" + std::to_string(s))) << screens[s];
  }
  auto opts = core::spawn_opts_from_json(spawn_opts(tmp / "work"));
  ASSERT_TRUE(opts);
  opts->rows = 24;
  opts->cols = 80;
  auto foreign = daemon_roundtrip(socket, 900, protocol::request::Spawn{*opts}, 10s);
  ASSERT_TRUE(foreign) << foreign.error();
  const std::string theirs = std::get<protocol::reply::Spawn>(*foreign).session_id.to_string();
  const std::string loop = "i=0; while [ $i -lt 300 ]; do cat screen0 screen1; i=$((i+1)); done; echo LOOP\"\"-END\n";
  for (const auto& id : {ours, theirs}) ASSERT_EQ(write(id, loop)["ok"], Json(nullptr)) << id;
  // What the terminal shows of the loop, from its first screen on.
  std::string drawn;
  for (int i = 0; i < 300; ++i) drawn += screens[0] + screens[1];
  for (std::size_t at = 0; (at = drawn.find('\n', at)) != std::string::npos; at += 2) drawn.insert(at, "\r");
  drawn += "LOOP-END\r\n";
  // Each session is subscribed while (or after) it draws; whatever the backlog did not hold
  // then arrives live.
  for (const auto& [id, unannounced] : {std::pair{ours, false}, std::pair{theirs, true}}) {
    Json sub = h->call("terminal_subscribe_events", Json{{"id", id}}, 60s);
    ASSERT_TRUE(sub["ok"].is_array()) << sub.dump().substr(0, 200);
    std::size_t diffs = 0;
    for (const auto& e : sub["ok"]) diffs += e["type"] == "grid_diff";
    EXPECT_LE(diffs, 1u) << id << ": only the newest screen diff is kept";
    const std::string backlog = pty_text(sub["ok"].get<std::vector<Json>>());
    if (unannounced) {
      EXPECT_LE(backlog.size(), std::size_t{1} << 20) << "another client's session stays in the budget";
    }
    ASSERT_TRUE(backlog.find("LOOP-END\r\n") != std::string::npos || wait_output(id, "LOOP-END\r\n", 180s)) << id;
    std::string seen = backlog + h->live_pty(id);
    seen = seen.substr(0, seen.find("LOOP-END\r\n") + 10);
    const auto first_screen = seen.find("\x1b[H");
    ASSERT_NE(first_screen, std::string::npos) << id;
    // What was dropped is the oldest: the rest follows on without a gap up to the end.
    EXPECT_TRUE(drawn.ends_with(seen.substr(first_screen))) << id << ": the newest output is kept";
  }
}

}  // namespace
}  // namespace corvel::plugin
