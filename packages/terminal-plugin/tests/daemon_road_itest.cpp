// The daemon road, its main paths: the harness starts the real corveld (through
// CORVEL_DAEMON_BIN) on a private socket, or meets a listener the test put there.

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

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(DaemonRoad, SpawnSubscribeAndLiveEventsThroughTheDaemon) {
  start();
  std::string id = spawn();
  ASSERT_EQ(id.size(), 36u);
  ASSERT_TRUE(daemon_pid_at(socket)) << "the plugin started corveld on the socket";
  fs::path started = tmp / "work" / "started.flag";
  ASSERT_TRUE(write(id, "touch " + started.string() +
                            "; i=1; while [ $i -le 300 ]; do echo L$i; [ $((i % 25)) = 0 ] && sleep 0.03; i=$((i+1)); done; echo DONE\n")
                  .contains("ok"));
  ASSERT_TRUE(wait_file(started));
  std::this_thread::sleep_for(200ms);
  auto sub_id = h->send("terminal_subscribe_events", Json{{"id", id}});
  Json sub = h->wait_reply(sub_id);
  ASSERT_TRUE(sub["ok"].is_array()) << sub.dump();
  // The backlog holds the prompt at least; under load the typed line's echo may still be on
  // its way and arrive live. Either way every byte arrives once, which is checked below.
  EXPECT_FALSE(sub["ok"].empty()) << "the backlog holds the prompt";
  const std::string backlog_text = pty_text(sub["ok"].get<std::vector<Json>>());
  ASSERT_TRUE(backlog_text.find("\nDONE\r\n") != std::string::npos || wait_output(id, "\nDONE\r\n", 90s))
      << "live: " << live_events(h->events(), id).size() << " events";
  std::vector<Json> all = sub["ok"].get<std::vector<Json>>();
  auto live = live_events(h->events(), id);
  all.insert(all.end(), live.begin(), live.end());
  std::string text = pty_text(all);
  std::size_t pos = 0;
  for (int i = 1; i <= 300; ++i) {
    // The first line may follow the prompt on its row when the command was typed early.
    std::string line = "L" + std::to_string(i) + "\r\n";
    auto at = text.find(line, pos);
    ASSERT_NE(at, std::string::npos) << "line " << i << " missing";
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "line " << i << " twice";
    pos = at + line.size() - 1;
  }
  // The daemon's declared-order text reaches the page with sorted keys.
  const std::string head = R"({"event":"corvel:session-)" + id + R"(","payload":{"event":{)";
  bool saw_diff = false;
  for (const auto& t : h->event_texts()) {
    if (t.find(id) == std::string::npos) continue;
    ASSERT_TRUE(t.starts_with(head)) << t.substr(0, 200);
    ASSERT_TRUE(t.ends_with(R"("},"session_id":")" + id + R"("}})")) << t.substr(t.size() - 100);
    if (t.find(R"("type":"grid_diff")") != std::string::npos && !saw_diff) {
      EXPECT_TRUE(t.substr(head.size()).starts_with(R"("diff":{"cursor":{"col":)")) << t.substr(0, 200);
      saw_diff = true;
    }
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

// The daemon's events of a shell that ends at once overtake the spawn reply.
TEST_F(DaemonRoad, SessionThatExitsAtOnceStillReturnsOutputAndExit) {
  start();
  std::ofstream(tmp / ".bashrc") << "echo early-bird\ntouch \"$HOME/exited.flag\"\nexit 7\n";
  std::string id = spawn("/bin/bash");
  ASSERT_TRUE(wait_file(tmp / "exited.flag"));
  std::this_thread::sleep_for(500ms);
  Json sub = h->call("terminal_subscribe_events", Json{{"id", id}});
  // Whatever had not arrived by the subscribe comes live; lost is only what neither holds.
  auto events = sub["ok"].get<std::vector<Json>>();
  auto has_exit = [&](const std::vector<Json>& evs) {
    for (const auto& e : evs)
      if (e["type"] == "exited") return true;
    return false;
  };
  if (!has_exit(events)) {
    h->wait_events([&](const std::vector<Json>& ev) { return has_exit(live_events(ev, id)); }, 15s);
    auto live = live_events(h->events(), id);
    events.insert(events.end(), live.begin(), live.end());
  }
  ASSERT_FALSE(events.empty()) << sub.dump();
  EXPECT_NE(pty_text(events).find("early-bird"), std::string::npos);
  EXPECT_EQ(events.back()["type"], "exited");
  EXPECT_EQ(h->call("terminal_subscribe_events", Json{{"id", id}})["ok"], Json::array());
}

TEST_F(DaemonRoad, ThousandConcurrentWritesArriveInOrder) {
  start();
  std::string id = spawn();
  h->call("terminal_subscribe_events", Json{{"id", id}});
  fs::path out = tmp / "work" / "ordered.txt";
  write(id, "stty -echo; exec cat > " + out.string() + "\n");
  std::this_thread::sleep_for(300ms);
  std::string expected;
  std::string got = thousand_concurrent_writes(*h, id, out, expected, 60s);
  EXPECT_EQ(got, expected);
}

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
  std::this_thread::sleep_for(1500ms);  // the reader is well into its back-off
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
  std::this_thread::sleep_for(300ms);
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
