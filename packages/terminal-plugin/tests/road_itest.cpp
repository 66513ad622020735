// Both roads a session can take: in process (no daemon executable anywhere the plugin looks)
// and through the real corveld, which the harness starts through CORVEL_DAEMON_BIN on a
// private socket. What the page sees must not depend on the road; the cases only one road
// has follow the shared ones.

#include "support/plugin_testkit.hpp"

#include <corvel/protocol/socket.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace corvel::plugin {
namespace {

using namespace testkit;

enum class Road { InProcess, Daemon };

// A kill that waited for the blocked write would never return (the write ends only with
// the terminal, whose program sleeps for a minute). It takes milliseconds here; a loaded
// machine, or a sanitized build, has been seen to need seconds.
constexpr auto kKillBound = 20s;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Lines "<letter><digits>" at the start of a row, or right after the prompt when the command
// was typed before the prompt was drawn.
int count_numbered_lines(const std::string& text, char letter) {
  int n = 0;
  for (std::size_t p = text.find(letter); p != std::string::npos; p = text.find(letter, p + 1)) {
    if (p > 0 && text[p - 1] != '\n' && text[p - 1] != ' ') continue;
    std::size_t q = p + 1;
    while (q < text.size() && std::isdigit(static_cast<unsigned char>(text[q]))) ++q;
    if (q > p + 1 && text.compare(q, 2, "\r\n") == 0) ++n;
  }
  return n;
}

bool has_exit(const std::vector<Json>& evs) {
  for (const auto& e : evs)
    if (e["type"] == "exited") return true;
  return false;
}

// A harness on the given road; the daemon's own teardown ends any daemon at the socket.
class RoadFixture : public DaemonRoad {
 protected:
  void start_on(Road road) {
    road_ = road;
    if (road == Road::InProcess)
      h = std::make_unique<Harness>(HarnessOptions{tmp.path(), socket, std::nullopt, tmp / "res"});
    else
      start();
  }
  void TearDown() override {
    DaemonRoad::TearDown();
    if (h && road_ == Road::InProcess) {
      EXPECT_EQ(h->stderr_text().find("WARN daemon spawn failed"), std::string::npos) << h->stderr_text();
    }
  }
  // The live processes the sessions' shells run in: the harness's children in process, the
  // daemon's children on the daemon road.
  std::vector<pid_t> shells() {
    if (road_ == Road::InProcess) return children_of(h->pid());
    auto daemon = daemon_pid_at(socket);
    return daemon ? children_of(*daemon) : std::vector<pid_t>{};
  }

  Road road_ = Road::InProcess;
};

class Roads : public RoadFixture, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    RoadFixture::SetUp();
    start_on(GetParam());
  }
};

class LocalRoad : public RoadFixture {
 protected:
  void SetUp() override {
    RoadFixture::SetUp();
    start_on(Road::InProcess);
  }
};

// Output that spans the subscribe: every line exactly once, in order, backlog first, and
// every text the page receives with its keys in ascending order at every level.
TEST_P(Roads, BacklogThenLiveWithNothingMissingOrTwice) {
  std::string id = spawn();
  ASSERT_EQ(id.size(), 36u);
  if (GetParam() == Road::Daemon) {
    ASSERT_TRUE(daemon_pid_at(socket)) << "the plugin started corveld on the socket";
  }
  // The flag marks the middle of the output: the subscribe comes while lines still flow.
  fs::path halfway = tmp / "work" / "halfway.flag";
  ASSERT_TRUE(write(id, "i=1; while [ $i -le 300 ]; do echo L$i; [ $i = 150 ] && touch " + halfway.string() +
                            "; [ $((i % 25)) = 0 ] && sleep 0.03; i=$((i+1)); done; echo DONE\n")
                  .contains("ok"));
  ASSERT_TRUE(wait_file(halfway, kPatience));
  auto sub_id = h->send("terminal_subscribe_events", Json{{"id", id}});
  Json sub = h->wait_reply(sub_id);
  ASSERT_TRUE(sub["ok"].is_array()) << sub.dump();
  // The backlog holds the prompt at least; under load the typed line's echo may still be on
  // its way and arrive live. Either way every byte arrives once, which is checked below.
  EXPECT_FALSE(sub["ok"].empty()) << "the backlog holds the prompt at least";
  const std::string backlog_text = pty_text(sub["ok"].get<std::vector<Json>>());
  ASSERT_TRUE(backlog_text.find("\nDONE\r\n") != std::string::npos || wait_output(id, "\nDONE\r\n", 90s))
      << "live: " << live_events(h->events(), id).size()
      << " events; text: " << (backlog_text + h->live_pty(id)).substr(0, 2000);

  std::vector<Json> all = sub["ok"].get<std::vector<Json>>();
  auto live = live_events(h->events(), id);
  EXPECT_FALSE(live.empty());
  all.insert(all.end(), live.begin(), live.end());
  std::string text = pty_text(all);
  EXPECT_NE(text.find("touch "), std::string::npos);  // the typed line's echo, backlog or live
  std::size_t pos = 0;
  for (int i = 1; i <= 300; ++i) {
    // The first line may follow the prompt on its row when the command was typed early.
    std::string line = "L" + std::to_string(i) + "\r\n";
    auto at = text.find(line, pos);
    ASSERT_NE(at, std::string::npos) << "line " << i << " missing in: " << text.substr(0, 400);
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "line " << i << " twice";
    pos = at + line.size() - 1;
  }
  EXPECT_EQ(count_numbered_lines(text, 'L'), 300);
  std::uint64_t last_seq = 0;
  for (const auto& e : all)
    if (e["type"] == "grid_diff") {
      EXPECT_GT(e["diff"]["seq"].get<std::uint64_t>(), last_seq);
      last_seq = e["diff"]["seq"].get<std::uint64_t>();
    }

  // The page's texts: keys in ascending order at every level, on the daemon road too, whose
  // own text has them in declared order.
  const std::string head = R"({"event":"corvel:session-)" + id + R"(","payload":{"event":{)";
  const std::string pty_head = head + R"("bytes":[)";
  const std::string pty_tail = R"(],"type":"pty_data"},"session_id":")" + id + R"("}})";
  bool saw_pty_line = false;
  for (const auto& t : h->event_texts()) {
    if (t.find(id) == std::string::npos) continue;
    ASSERT_TRUE(t.starts_with(head)) << t.substr(0, 200);
    ASSERT_TRUE(t.ends_with(R"("},"session_id":")" + id + R"("}})")) << t.substr(t.size() - 100);
    if (t.find("\"type\":\"pty_data\"") != std::string::npos) {
      ASSERT_TRUE(t.starts_with(pty_head) && t.ends_with(pty_tail)) << t.substr(0, 300);
      std::string middle = t.substr(pty_head.size(), t.size() - pty_head.size() - pty_tail.size());
      EXPECT_EQ(middle.find_first_not_of("0123456789,"), std::string::npos);
      saw_pty_line = true;
    }
  }
  EXPECT_TRUE(saw_pty_line);
  std::string sub_text = h->reply_text(sub_id);
  EXPECT_TRUE(sub_text.starts_with("{\"id\":" + std::to_string(sub_id) + ",\"ok\":[{")) << sub_text.substr(0, 100);
  bool saw_diff = false;
  for (const auto& t : h->event_texts())
    if (t.find("\"type\":\"grid_diff\"") != std::string::npos && t.find(id) != std::string::npos) {
      std::string ev = t.substr(t.find("\"payload\":{\"event\":") + 19);
      EXPECT_TRUE(ev.starts_with(R"({"diff":{"cursor":{"col":)")) << ev.substr(0, 200);
      auto at = [&](const char* key) { return ev.find(key); };
      EXPECT_LT(at(R"(,"row":)"), at(R"(,"style":")"));
      EXPECT_LT(at(R"(,"style":")"), at(R"(,"visible":)"));
      EXPECT_LT(at(R"(,"visible":)"), at(R"(},"rows":[)"));
      EXPECT_NE(ev.find(R"(],"scrollback_appended":[)"), std::string::npos);
      EXPECT_NE(ev.find(R"(,"scrolled_rows":)"), std::string::npos);
      saw_diff = true;
      break;
    }
  EXPECT_TRUE(saw_diff);

  EXPECT_EQ(h->call("terminal_resize", Json{{"id", id}, {"rows", 0}, {"cols", 5}})["err"],
            "terminal dimensions must be at least 1x1");
  ASSERT_EQ(h->call("terminal_resize", Json{{"id", "{" + id + "}"}, {"rows", 30}, {"cols", 100}})["ok"], Json(nullptr));
  write(id, "stty size\n");
  EXPECT_TRUE(wait_output(id, "30 100"));
  EXPECT_EQ(h->call("terminal_set_cwd", Json{{"id", id}, {"cwd", "/"}})["ok"], Json(nullptr));
  EXPECT_EQ(h->call("terminal_kill", Json{{"id", id}})["ok"], Json(nullptr));

  const std::string unknown = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* cmd : {"terminal_write", "terminal_resize", "terminal_kill"}) {
    Json r = h->call(cmd, Json{{"id", unknown}, {"bytes", {65}}, {"rows", 5}, {"cols", 5}});
    ASSERT_TRUE(r.contains("err")) << cmd;
    EXPECT_NE(r["err"].get<std::string>().find("session not found: SessionId(" + unknown + ")"), std::string::npos)
        << r["err"];
  }
  EXPECT_EQ(h->stderr_text().find("WARN"), std::string::npos) << h->stderr_text();
}

// A shell that ends at once: in process its relay finishes before the page subscribes, on
// the daemon road its events overtake the spawn reply; the page must still get the output
// and the exit.
TEST_P(Roads, SessionThatExitsAtOnceStillReturnsOutputAndExit) {
  std::ofstream(tmp / ".bashrc") << "echo early-bird\ntouch \"$HOME/exited.flag\"\nexit 7\n";
  std::string id = spawn("/bin/bash");
  ASSERT_TRUE(wait_file(tmp / "exited.flag"));
  ASSERT_TRUE(wait_until([&] { return shells().empty(); }, kPatience)) << "the shell did not end";
  Json sub = h->call("terminal_subscribe_events", Json{{"id", id}});
  // Whatever had not arrived by the subscribe comes live; lost is only what neither holds.
  auto events = sub["ok"].get<std::vector<Json>>();
  if (!has_exit(events)) {
    h->wait_events([&](const std::vector<Json>& ev) { return has_exit(live_events(ev, id)); }, 15s);
    auto live = live_events(h->events(), id);
    events.insert(events.end(), live.begin(), live.end());
  }
  ASSERT_FALSE(events.empty()) << sub.dump();
  EXPECT_NE(pty_text(events).find("early-bird"), std::string::npos);
  EXPECT_EQ(events.back()["type"], "exited");
  EXPECT_EQ(h->call("terminal_subscribe_events", Json{{"id", id}})["ok"], Json::array());
  EXPECT_EQ(events.back()["code"], 7) << "the shell's own exit code reaches the page";
  // The daemon's error reply reaches the page as its code's name, ": " and its message.
  const std::string not_found = "session not found: SessionId(" + id + ")";
  EXPECT_EQ(write(id, "x")["err"], GetParam() == Road::Daemon ? "Io: " + not_found : not_found);
}

// Calls run concurrently, but the keys of one session arrive in the order they were typed.
TEST_P(Roads, ThousandConcurrentWritesArriveInOrder) {
  std::string id = spawn();
  h->call("terminal_subscribe_events", Json{{"id", id}});
  fs::path out = tmp / "work" / "ordered.txt";
  write(id, "stty -echo; exec cat > " + out.string() + "\n");
  // The redirection creates the file just before cat starts, with echo already off.
  ASSERT_TRUE(wait_file(out, kPatience));
  std::string expected;
  std::string got = thousand_concurrent_writes(*h, id, out, expected, 60s);
  EXPECT_EQ(got, expected);
}

// Ctrl+C in a flood: the terminal's flush reaches the page as an event of its own, in its
// place: the interrupt's echo comes after it.
TEST_P(Roads, InterruptFlushReachesThePageAheadOfItsEcho) {
  std::string id = spawn();
  h->call("terminal_subscribe_events", Json{{"id", id}});
  write(id, "yes\n");
  ASSERT_TRUE(wait_output(id, "y\r\ny\r\ny\r\n"));
  ASSERT_TRUE(write(id, "\x03").contains("ok"));
  // The flood leaves tens of thousands of events; the check runs at each one, so it reads
  // only the events that came since its last run (re-reading them all each time made the wait
  // itself outlast its limit on a loaded machine).
  std::size_t seen = 0;
  std::string after_flush;
  bool flushed = false;
  const std::string name = session_event(id);
  auto flushed_then_echo = [&](const std::vector<Json>& lines) {
    for (; seen < lines.size(); ++seen) {
      if (lines[seen].value("event", "") != name) continue;
      const Json& e = lines[seen]["payload"]["event"];
      if (e["type"] == "output_flushed") {
        flushed = true;
        after_flush.clear();
      } else if (flushed) {
        after_flush += pty_text({e});
      }
    }
    return flushed && after_flush.find("^C") != std::string::npos;
  };
  EXPECT_TRUE(h->wait_events(flushed_then_echo)) << pty_text(live_events(h->events(), id)).size();
}

INSTANTIATE_TEST_SUITE_P(, Roads, ::testing::Values(Road::InProcess, Road::Daemon),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return info.param == Road::InProcess ? std::string("InProcess") : std::string("Daemon");
                         });

// ---- the in-process road only ------------------------------------------------------------

TEST_F(LocalRoad, UnsubscribedSessionKeepsItsNewest512Events) {
  std::string id = spawn();
  // Every prompt mark closes the open block and starts a new one: two events per mark. A
  // chunk's output comes before the block events parsed from it, and a late reader may take
  // ENDMARK in one chunk with the last marks; marks this long fit at most 178 to a 4096-byte
  // read, so however the output is cut, fewer than 512 events follow ENDMARK's.
  const std::string mark = "\x1b]133;A;aid=0123456789\x07";
  ASSERT_TRUE(write(id,
                    "i=0; while [ $i -lt 400 ]; do printf '\\033]133;A;aid=0123456789\\007'; i=$((i+1)); done; echo "
                    "ENDMARK; exit\n")
                  .contains("ok"));
  // The session's events reach the buffer in order and its exit comes last: once a write
  // finds no session, every event is in the buffer.
  const std::string not_found = "session not found: SessionId(" + id + ")";
  ASSERT_TRUE(wait_until([&] { return write(id, "").value("err", "") == not_found; }, 60s));
  Json sub = h->call("terminal_subscribe_events", Json{{"id", id}});
  ASSERT_TRUE(sub["ok"].is_array());
  ASSERT_EQ(sub["ok"].size(), 512u);
  std::string text = pty_text(sub["ok"].get<std::vector<Json>>());
  EXPECT_NE(text.find("ENDMARK"), std::string::npos);
  EXPECT_EQ(text.find("while"), std::string::npos) << "the oldest events (the typed command's echo) are dropped";
  // The window starts inside the flurry of marks: a block event, or output of marks alone
  // (cut anywhere, so a mark may be split at either end).
  const Json& first = sub["ok"][0];
  const std::string first_text = first["type"] == "pty_data" ? pty_text({first}) : std::string();
  EXPECT_TRUE(first["type"].get<std::string>().starts_with("block_") ||
              (first["type"] == "pty_data" && first_text.find_first_not_of(mark) == std::string::npos))
      << first.dump();
}

TEST_F(LocalRoad, ErrorsOfTheCommands) {
  std::string id = spawn();
  const std::string unknown = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string not_found = "session not found: SessionId(" + unknown + ")";
  struct Case {
    std::string cmd;
    Json args;
    std::string err;  // exact, or a prefix when it ends with '*'
  };
  const Case cases[] = {
      {"terminal_resize", {{"id", id}, {"rows", 0}, {"cols", 80}}, "terminal dimensions must be at least 1x1"},
      {"terminal_resize", {{"id", id}, {"rows", 24}, {"cols", 0}}, "terminal dimensions must be at least 1x1"},
      {"terminal_resize", {{"id", unknown}, {"rows", 0}, {"cols", 0}}, "terminal dimensions must be at least 1x1"},
      {"terminal_write", {{"id", unknown}, {"bytes", {65}}}, not_found},
      {"terminal_resize", {{"id", unknown}, {"rows", 10}, {"cols", 10}}, not_found},
      {"terminal_kill", {{"id", unknown}}, not_found},
      {"terminal_set_cwd", {{"id", unknown}, {"cwd", "/"}}, not_found},
      {"terminal_write", Json::object(),
       "invalid args `id` for command `terminal_write`: command terminal_write missing required key id"},
      {"terminal_write",
       {{"id", "not-a-uuid"}, {"bytes", Json::array()}},
       "invalid args `id` for command `terminal_write`: *"},
      {"terminal_write", {{"id", 12}, {"bytes", Json::array()}}, "invalid args `id` for command `terminal_write`: *"},
      {"terminal_write",
       {{"id", id}},
       "invalid args `bytes` for command `terminal_write`: command terminal_write missing required key bytes"},
      {"terminal_write",
       {{"id", id}, {"bytes", {256}}},
       "invalid args `bytes` for command `terminal_write`: invalid value: integer `256`, expected u8"},
      {"terminal_write", {{"id", id}, {"bytes", {-1}}}, "invalid args `bytes` for command `terminal_write`: *"},
      {"terminal_write", {{"id", id}, {"bytes", {1.5}}}, "invalid args `bytes` for command `terminal_write`: *"},
      {"terminal_resize",
       {{"id", id}, {"rows", 65536}, {"cols", 1}},
       "invalid args `rows` for command `terminal_resize`: *"},
      {"terminal_resize", {{"id", id}, {"rows", 1}}, "invalid args `cols` for command `terminal_resize`: *"},
      {"terminal_set_cwd", {{"id", id}, {"cwd", 3}}, "invalid args `cwd` for command `terminal_set_cwd`: *"},
      {"terminal_subscribe_events",
       {{"id", Json::array()}},
       "invalid args `id` for command `terminal_subscribe_events`: *"},
      {"terminal_spawn", Json::object(),
       "invalid args `opts` for command `terminal_spawn`: command terminal_spawn missing required key opts"},
      {"terminal_spawn",
       {{"opts", {{"cwd", "/"}, {"rows", 1}, {"cols", 1}}}},
       "invalid args `opts` for command `terminal_spawn`: missing field `transcript_dir`"},
      {"terminal_spawn",
       {{"opts", {{"cwd", "/"}, {"rows", 1}, {"cols", 1}, {"transcript_dir", "/t"}, {"zdotdir", 5}}}},
       "invalid args `opts` for command `terminal_spawn`: *"},
      {"terminal_ack_output",
       {{"id", id}},
       "invalid args `bytes` for command `terminal_ack_output`: command terminal_ack_output missing required key "
       "bytes"},
      {"terminal_ack_output",
       {{"id", id}, {"bytes", -1}},
       "invalid args `bytes` for command `terminal_ack_output`: invalid value: *"},
      {"terminal_ack_output",
       {{"id", id}, {"bytes", "10"}},
       "invalid args `bytes` for command `terminal_ack_output`: invalid type: *"},
      {"terminal_ack_output", {{"id", "x"}, {"bytes", 1}}, "invalid args `id` for command `terminal_ack_output`: *"},
      {"terminal_nope", Json::object(), "command plugin:corvel|terminal_nope not found"},
  };
  for (const auto& c : cases) {
    Json r = h->call(c.cmd, c.args);
    ASSERT_TRUE(r.contains("err")) << c.cmd << " " << c.args.dump() << " -> " << r.dump();
    std::string err = r["err"];
    if (c.err.ends_with('*'))
      EXPECT_TRUE(err.starts_with(c.err.substr(0, c.err.size() - 1))) << err;
    else
      EXPECT_EQ(err, c.err) << c.cmd << " " << c.args.dump();
  }
  EXPECT_EQ(h->call("terminal_subscribe_events", Json{{"id", unknown}})["ok"], Json::array());
  EXPECT_EQ(h->call("terminal_set_cwd", Json{{"id", id}, {"cwd", "/"}})["ok"], Json(nullptr));
  // An acknowledgement for a session that is not live, or unknown, is nothing to fail over.
  EXPECT_EQ(h->call("terminal_ack_output", Json{{"id", id}, {"bytes", 4096}})["ok"], Json(nullptr));
  EXPECT_EQ(h->call("terminal_ack_output", Json{{"id", unknown}, {"bytes", 0}})["ok"], Json(nullptr));
}

TEST_F(LocalRoad, EveryIdFormAddressesTheSameSession) {
  std::string id = spawn();
  h->call("terminal_subscribe_events", Json{{"id", id}});
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple;
  for (char c : id)
    if (c != '-') simple.push_back(c);
  const std::pair<std::string, std::string> forms[] = {
      {"{" + id + "}", "A1"}, {"urn:uuid:" + id, "B2"}, {upper, "C3"}, {simple, "D4"}};
  for (const auto& [form, word] : forms) {
    ASSERT_EQ(h->call("terminal_write", Json{{"id", form}, {"bytes", bytes_of("echo " + word + "x\n")}})["ok"],
              Json(nullptr));
    EXPECT_TRUE(wait_output(id, word + "x\r\n")) << form;
  }
  ASSERT_EQ(h->call("terminal_resize", Json{{"id", "{" + upper + "}"}, {"rows", 30}, {"cols", 100}})["ok"],
            Json(nullptr));
  write(id, "stty size\n");
  EXPECT_TRUE(wait_output(id, "30 100"));
  EXPECT_EQ(h->call("terminal_kill", Json{{"id", "urn:uuid:" + id}})["ok"], Json(nullptr));
  EXPECT_EQ(write(id, "x")["err"], "session not found: SessionId(" + id + ")");
}

// A program that reads no input makes the PTY write block; the kill must not wait for it.
TEST_F(LocalRoad, KillReturnsWhileAWriteIsBlocked) {
  std::string id = spawn();
  h->call("terminal_subscribe_events", Json{{"id", id}});
  const fs::path asleep = tmp / "work" / "asleep.flag";
  write(id, "touch " + asleep.string() + "; exec sleep 60\n");
  // The shell reads no further once it is running that line; sleep never reads at all.
  ASSERT_TRUE(wait_file(asleep, kPatience));
  std::string flood;
  for (int i = 0; i < 100000; ++i) flood += "a\n";
  auto write_id = h->send("terminal_write", Json{{"id", id}, {"bytes", bytes_of(flood)}});
  // The stimulus: time in which a write that was not blocked would have been answered.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(h->wait_reply(write_id, 0ms).is_null()) << "the flood should be blocked in the PTY write";
  auto started = std::chrono::steady_clock::now();
  Json killed = h->call("terminal_kill", Json{{"id", id}}, kKillBound + 5s);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(killed["ok"], Json(nullptr)) << killed.dump();
  EXPECT_LT(took, kKillBound);
  std::printf("[ kill     ] returned in %.0f ms while the write was blocked\n",
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_FALSE(h->wait_reply(write_id, 10s).is_null()) << "the blocked write ends once the session is gone";
}

TEST_F(LocalRoad, TranscriptFolderThatClimbsOutFallsBackInsideTheCwd) {
  fs::path cwd = tmp / "work" / "a";
  fs::create_directories(cwd);
  Json opts = spawn_opts(cwd);
  opts["transcript_dir"] = (cwd / ".." / ".." / "escaped").string();
  Json r = h->call("terminal_spawn", Json{{"opts", opts}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_TRUE(fs::is_directory(fs::canonical(cwd) / ".corvel" / "transcripts"));
  EXPECT_FALSE(fs::exists(tmp / "escaped"));
}

// ---- the daemon road only ---------------------------------------------------------------

TEST_F(DaemonRoad, RoutedSessionFailsWithDaemonUnavailableOnceTheDaemonIsGone) {
  fs::path bin = tmp / "corveld-copy";
  fs::copy_file(CORVELD_BIN, bin);
  start(bin.string());
  std::string id = spawn();
  auto pid = daemon_pid_at(socket);
  ASSERT_TRUE(pid);
  kill_and_wait(*pid);
  fs::remove(bin);  // nothing left to start
  EXPECT_EQ(write(id, "x")["err"], "daemon unavailable");
  EXPECT_EQ(h->call("terminal_resize", Json{{"id", id}, {"rows", 5}, {"cols", 5}})["err"], "daemon unavailable");
  EXPECT_EQ(h->call("terminal_kill", Json{{"id", id}})["err"], "daemon unavailable");
  const std::string unknown = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(write(unknown, "x")["err"], "session not found: SessionId(" + unknown + ")")
      << "an id without a route falls back to the in-process road";
  // A new session now runs in process, without a warning.
  std::string local = spawn();
  h->call("terminal_subscribe_events", Json{{"id", local}});
  write(local, "echo in-process\n");
  EXPECT_TRUE(wait_output(local, "in-process\r\n"));
  EXPECT_EQ(h->stderr_text().find("WARN"), std::string::npos) << h->stderr_text();
}

// A workspace folder deleted under a pane: the spawn says so, and neither the folder nor its
// transcript folder comes back.
TEST_P(Roads, SpawnInAFolderThatIsGoneFailsAndMakesNothing) {
  fs::path gone = tmp / "work" / "deleted-workspace";
  Json opts = spawn_opts(gone);
  opts["transcript_dir"] = (gone / ".corvel" / "transcripts").string();
  Json r = h->call("terminal_spawn", Json{{"opts", opts}});
  EXPECT_EQ(r.value("err", ""), "folder not found: " + gone.string()) << r.dump();
  EXPECT_FALSE(fs::exists(gone));
  // A file where the folder was is no folder either.
  std::ofstream(tmp / "work" / "plain-file") << "x";
  r = h->call("terminal_spawn", Json{{"opts", spawn_opts(tmp / "work" / "plain-file")}});
  EXPECT_TRUE(r.contains("err")) << r.dump();
  EXPECT_TRUE(shells().empty());
}

TEST_F(DaemonRoad, EventReaderReconnectsAfterTheDaemonIsKilledAndStartedAgain) {
  start(std::nullopt);
  pid_t first = start_daemon(tmp.path(), socket);
  extra_pids.push_back(first);
  ASSERT_TRUE(wait_listening(socket));
  std::string a = spawn();
  h->call("terminal_subscribe_events", Json{{"id", a}});
  write(a, "echo first-daemon\n");
  ASSERT_TRUE(wait_output(a, "first-daemon\r\n"));

  kill_and_wait(first);
  std::this_thread::sleep_for(1500ms);  // the stimulus: the reader is well into its back-off
  pid_t second = start_daemon(tmp.path(), socket);
  extra_pids.push_back(second);
  ASSERT_TRUE(wait_listening(socket));

  std::string b = spawn();
  ASSERT_NE(a, b);
  write(b, "echo second-daemon; touch " + (tmp / "work" / "b.flag").string() + "\n");
  ASSERT_TRUE(wait_file(tmp / "work" / "b.flag"));
  // The output is in the backlog, or (on a loaded machine) still on its way and then live.
  Json sub = h->call("terminal_subscribe_events", Json{{"id", b}});
  EXPECT_TRUE(pty_text(sub["ok"].get<std::vector<Json>>()).find("second-daemon\r\n") != std::string::npos ||
              wait_output(b, "second-daemon\r\n"))
      << "the new session's output came through the reconnected reader";
  write(b, "echo live-again\n");
  EXPECT_TRUE(wait_output(b, "live-again\r\n"));
  EXPECT_EQ(h->stderr_text().find("WARN"), std::string::npos) << h->stderr_text();
}

// A listener that hangs up on everyone: the spawn fails on the daemon road, says so once
// and runs the session in process.
TEST_F(DaemonRoad, FailingDaemonSpawnWarnsOnceAndRunsInProcess) {
  auto listener = protocol::listen_unix(socket);
  ASSERT_TRUE(listener);
  std::atomic<bool> stop{false};
  int lfd = listener->get();
  std::thread acceptor([&] {
    while (!stop) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
    }
  });
  start(std::nullopt);
  std::string id = spawn();
  ASSERT_EQ(id.size(), 36u);
  std::string err = h->stderr_text();
  EXPECT_EQ(count_of(err, "[corvel] WARN daemon spawn failed, falling back to local session: "), 1u) << err;
  // The listener hangs up before or after reading the hello, so the transport error varies.
  EXPECT_NE(err.find("falling back to local session: daemon "), std::string::npos) << err;
  h->call("terminal_subscribe_events", Json{{"id", id}});
  write(id, "echo served-locally\n");
  EXPECT_TRUE(wait_output(id, "served-locally\r\n"));
  stop = true;
  ::shutdown(lfd, SHUT_RDWR);
  acceptor.join();
}

// Another user's listener at the socket path must not receive a Spawn (the environment,
// the working folder) or anything else.
TEST_F(DaemonRoad, ListenerOfAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  fs::path shared = tmp / "shared";
  fs::create_directories(shared);
  ::chmod(tmp.path().c_str(), 0711);  // the other user must reach its folder
  ::chmod(shared.c_str(), 0777);
  socket = (shared / "corveld.sock").string();
  fs::path log = shared / "received.log";
  fs::path ready = shared / "ready";
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);  // the harness must not hold the gate open
  pid_t child = ::fork();
  if (child == 0) {
    ::close(gate[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto l = protocol::listen_unix(socket);
    if (!l) ::_exit(4);
    { std::ofstream(ready) << "1"; }
    std::size_t total = 0, connections = 0;
    for (;;) {
      pollfd fds[2] = {{l->get(), POLLIN, 0}, {gate[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) break;
      int c = ::accept(l->get(), nullptr, nullptr);
      if (c < 0) continue;
      ++connections;
      char buf[4096];
      pollfd pc{c, POLLIN, 0};
      while (::poll(&pc, 1, 200) > 0) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
      }
      ::close(c);
      std::ofstream(log, std::ios::trunc) << connections << " " << total;
    }
    ::_exit(0);
  }
  ::close(gate[0]);
  extra_pids.push_back(child);
  ASSERT_TRUE(wait_file(ready));

  start(std::nullopt);
  std::string id = spawn();
  ASSERT_EQ(id.size(), 36u);
  std::string err = h->stderr_text();
  EXPECT_NE(err.find("[corvel] WARN daemon spawn failed, falling back to local session: daemon connect failed: "
                     "peer uid 65534 does not match uid 0\n"),
            std::string::npos)
      << err;
  h->call("terminal_subscribe_events", Json{{"id", id}});
  write(id, "echo kept-here\n");
  EXPECT_TRUE(wait_output(id, "kept-here\r\n"));
  // The listener writes its log once a connection has hung up on it.
  EXPECT_TRUE(wait_file(log, kPatience));
  ::close(gate[1]);
  ::waitpid(child, nullptr, 0);
  extra_pids.clear();
  std::ifstream in(log);
  std::size_t connections = 0, total = 1;
  in >> connections >> total;
  EXPECT_GT(connections, 0u) << "the plugin did connect";
  EXPECT_EQ(total, 0u) << "but sent nothing to a foreign peer";
}

}  // namespace
}  // namespace corvel::plugin
