// The port listing and the guarded kill with stub lsof and ps first on PATH (their rows
// name real sleeping children of ours), once with the real programs and a real listener,
// and once in a private process-id space where a stopped server's pid is given out again.

#include <corvel/app/ports.hpp>

#include "support/command_driver.hpp"
#include "support/procs.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace corvel::app {
namespace {

namespace fs = std::filesystem;
using fixture::read_file;
using fixture::write_file;

class PortStubs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    // lsof and kill log every call; each answers from files the test writes.
    fixture::write_script(bin() / "lsof", "echo \"$*\" >> '" + f("lsof.log") +
                                              "'\n"
                                              "cat '" +
                                              f("lsof.out") +
                                              "' 2>/dev/null\n"
                                              "cat '" +
                                              f("lsof.err") +
                                              "' >&2 2>/dev/null\n"
                                              "exit $(cat '" +
                                              f("lsof.rc") + "' 2>/dev/null || echo 0)");
    fixture::write_script(bin() / "ps",
                          "[ \"$1 $3 $4\" = '-p -o command=' ] || exit 9\n"
                          "cat '" +
                              f("ps.") + "'\"$2\" 2>/dev/null");
    // A kill program that is never to be used: the signal goes through a process descriptor.
    fixture::write_script(bin() / "kill", "echo \"$*\" >> '" + f("kill.log") + "'");
  }

  fs::path bin() const { return env.root() / "bin"; }
  std::string f(const std::string& name) const { return (env.root() / name).string(); }
  void put(const std::string& name, const std::string& text) { write_file(f(name), text); }
  std::string log(const std::string& name) const { return fs::exists(f(name)) ? read_file(f(name)) : ""; }
  void set_ps(pid_t pid, const std::string& command) { put("ps." + std::to_string(pid), command + "\n"); }

  fixture::TempEnv env;
  std::optional<fixture::PathFirst> path{std::in_place, env.root() / "bin"};
};

std::vector<std::string> summary(const std::vector<DevPort>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    out.push_back(std::to_string(r.pid) + " " + std::to_string(r.port) + " " + r.address + " | " + r.process_name +
                  " | " + r.command);
  }
  return out;
}

TEST_F(PortStubs, ListingOfTheEdgeCases) {
  auto a = fixture::start_sleeper();
  auto b = fixture::start_sleeper();
  auto c = fixture::start_sleeper();
  const std::string pa = std::to_string(a.pid()), pb = std::to_string(b.pid()), pc = std::to_string(c.pid());
  put("lsof.out",
      "p" + pa +
          "\ncnode\nf12\nn*:3000\nf13\nn*:3000\nn[::1]:5173\nn127.0.0.1:5173\nn*:99999\n"
          "p" +
          pa +
          "x\ncnode\nn*:4000\n"  // unreadable pid: no row
          "p+" +
          pb +
          "\ncvite\nn127.0.0.1:8080 (LISTEN)\r\n"
          "p" +
          pc +
          "\ncpostgres\nn*:5432\n"           // no developer tool
          "p4294967295\ncnode\nn*:9999\n");  // no single process
  set_ps(a.pid(), "  node  server.js\t");
  set_ps(c.pid(), "/usr/lib/postgresql/15/bin/postgres -D /srv");
  // b has no ps answer: its command is its process name.

  auto rows = dev_ports_list();
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(summary(*rows), (std::vector<std::string>{
                                pa + " 3000 *:3000 | node | node  server.js",
                                pa + " 5173 127.0.0.1:5173 | node | node  server.js",
                                pa + " 5173 [::1]:5173 | node | node  server.js",
                                pb + " 8080 127.0.0.1:8080 (LISTEN) | vite | vite",
                            }));
  EXPECT_EQ(log("lsof.log"), "-w -nP -iTCP -sTCP:LISTEN -F pcn\n");
}

TEST_F(PortStubs, WhatLsofEndsWith) {
  struct Case {
    const char* rc;
    const char* err;
    std::optional<std::string> error;  // none: an empty list
  };
  const Case cases[] = {
      {"1", "", std::nullopt},
      {"1", " \n\t", std::nullopt},
      {"1", "  lsof: status error on /x: No such file \n", "lsof: status error on /x: No such file"},
      {"1", "bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    put("lsof.rc", c.rc);
    put("lsof.err", c.err);
    put("lsof.out", "p1\ncnode\nn*:1\n");
    auto rows = dev_ports_list();
    if (c.error) {
      EXPECT_EQ(rows, std::unexpected(*c.error));
    } else {
      ASSERT_TRUE(rows.has_value()) << rows.error();
      EXPECT_TRUE(rows->empty());
    }
  }
  path.reset();
  fixture::EnvVar bare("PATH", (env.root() / "nothing").string());
  EXPECT_EQ(dev_ports_list(),
            std::unexpected(std::string("failed to run lsof: No such file or directory (os error 2)")));
  EXPECT_EQ(dev_port_kill(5, 1, "*:1", "node"),
            std::unexpected(std::string("failed to run lsof: No such file or directory (os error 2)")));
}

TEST_F(PortStubs, KillChecksTheFreshRowFirst) {
  auto a = fixture::start_sleeper();
  const std::string pa = std::to_string(a.pid());
  put("lsof.out", "p" + pa + "\ncnode\nn*:3000\n");
  set_ps(a.pid(), "node server.js");

  // The command line must still match; the process name may change.
  set_ps(a.pid(), "node other.js");
  EXPECT_EQ(dev_port_kill(a.pid(), 3000, "*:3000", "node server.js"),
            std::unexpected(std::string("process is not a detected developer port")));
  EXPECT_EQ(dev_port_kill(a.pid(), 3001, "*:3000", "node other.js"),
            std::unexpected(std::string("process is not a detected developer port")));
  EXPECT_EQ(dev_port_kill(a.pid(), 3000, "*:3000 ", "node other.js"),
            std::unexpected(std::string("process is not a detected developer port")));
  EXPECT_EQ(log("kill.log"), "");

  put("lsof.out", "p" + pa + "\ncnodemon\nn*:3000\n");
  EXPECT_EQ(dev_port_kill(a.pid(), 3000, "*:3000", "node other.js"), (std::expected<void, std::string>{}));
  auto status = a.wait_for(20000);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  // Once it has ended, the row the page still shows names no process.
  EXPECT_EQ(dev_port_kill(a.pid(), 3000, "*:3000", "node other.js"),
            std::unexpected(std::string("process is not a detected developer port")));
  EXPECT_EQ(log("kill.log"), "");
}

TEST_F(PortStubs, PidsThatAreNoSingleProcessOfOursAreNeverSignalled) {
  put("lsof.out", "p4294967295\ncnode\nn*:3000\np0\ncnode\nn*:3000\n");
  struct Case {
    std::uint32_t pid;
    const char* error;
    bool lists;  // whether lsof ran before the refusal
  };
  const Case cases[] = {
      {0, "refusing to kill this process", false},
      {static_cast<std::uint32_t>(::getpid()), "refusing to kill this process", false},
      {4294967295u, "process is not a detected developer port", false},
      {2147483648u, "process is not a detected developer port", false},
  };
  for (const auto& c : cases) {
    fs::remove(f("lsof.log"));
    EXPECT_EQ(dev_port_kill(c.pid, 3000, "*:3000", "node"), std::unexpected(std::string(c.error))) << c.pid;
    EXPECT_EQ(!log("lsof.log").empty(), c.lists) << c.pid;
  }
  EXPECT_EQ(log("kill.log"), "");
}

TEST_F(PortStubs, OtherUsersProcessesAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  auto theirs = fixture::start_sleeper(65534);
  auto ours = fixture::start_sleeper();
  // Wait until the child has become the other user.
  for (int i = 0; i < 2000; ++i) {
    if (fs::exists("/proc/" + std::to_string(theirs.pid())) &&
        read_file("/proc/" + std::to_string(theirs.pid()) + "/status").find("Uid:\t65534") != std::string::npos)
      break;
    usleep(5000);
  }
  put("lsof.out",
      "p" + std::to_string(theirs.pid()) + "\ncnode\nn*:3000\np" + std::to_string(ours.pid()) + "\ncnode\nn*:3001\n");
  auto rows = dev_ports_list();
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].pid, static_cast<std::uint32_t>(ours.pid()));
  EXPECT_EQ(dev_port_kill(theirs.pid(), 3000, "*:3000", "node"),
            std::unexpected(std::string("process is not a detected developer port")));
  EXPECT_EQ(log("kill.log"), "");
}

TEST(PortsReal, ARealListenerIsFoundAndStopped) {
  fixture::TempEnv env;
  auto listener = fixture::start_listener(env.root(), "node");
  auto rows = dev_ports_list();
  ASSERT_TRUE(rows.has_value()) << rows.error();
  const DevPort* mine = nullptr;
  for (const auto& r : *rows) {
    if (r.pid == static_cast<std::uint32_t>(listener.child.pid())) mine = &r;
  }
  ASSERT_NE(mine, nullptr) << "listener on port " << listener.port << " not listed";
  EXPECT_EQ(mine->port, listener.port);
  EXPECT_EQ(mine->address, "127.0.0.1:" + std::to_string(listener.port));
  EXPECT_EQ(mine->process_name, "node");
  EXPECT_EQ(mine->command, (env.root() / "node").string() + " 600");

  ASSERT_EQ(dev_port_kill(mine->pid, mine->port, mine->address, mine->command), (std::expected<void, std::string>{}));
  auto status = listener.child.wait_for(20000);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

// The server the page shows ends, and its pid goes to another process, while the kill's own
// listing runs: the newcomer shows the same row, but it is not the process that was
// vouched for, and it must live. In a private pid space of its own, where this test alone
// hands out pids, the reuse is certain.
TEST(PortsRecycledPid, AProcessThatInheritsThePidIsNeverSignalled) {
  if (std::system("unshare -m -p -f --mount-proc true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no private pid namespace here";
  fixture::TempEnv env;
  fs::path root = fs::canonical(env.root());
  fs::path bin = root / "bin";
  fs::create_directories(bin);
  auto f = [&](const char* name) { return (root / name).string(); };
  // lsof: the first listing starts the server (a sleep that a holder shell reaps), the
  // second one ends it, hands its pid to a newcomer and lists that, the third one reports.
  fixture::write_script(bin / "lsof",
                        "n=$(cat '" + f("calls") + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + f("calls") +
                            "'\n"
                            "case $n in\n"
                            "1) setsid sh -c 'sleep 600 & echo $! > " +
                            f("a.tmp") + "; mv " + f("a.tmp") + " " + f("a") +
                            "; wait; exec sleep 600' </dev/null >/dev/null 2>&1 &\n"
                            "   while [ ! -f '" +
                            f("a") + "' ]; do sleep 0.01; done; a=$(cat '" + f("a") +
                            "') ;;\n"
                            "2) a=$(cat '" +
                            f("a") +
                            "'); kill -9 $a; while kill -0 $a 2>/dev/null; do sleep 0.01; done\n"
                            "   echo $((a-1)) > /proc/sys/kernel/ns_last_pid; sleep 600 </dev/null >/dev/null 2>&1 &\n"
                            "   echo $! > '" +
                            f("b") +
                            "' ;;\n"
                            "*) b=$(cat '" +
                            f("b") +
                            "'); if kill -0 $b 2>/dev/null; then s=alive; else s=gone; fi\n"
                            "   echo \"$(cat '" +
                            f("a") + "') $b $s\" > '" + f("report") +
                            "'; exit 1 ;;\n"
                            "esac\n"
                            "printf 'p%s\\ncnode\\nn*:3000\\n' $a\n");
  fixture::write_script(bin / "ps", "echo 'node server.js'");
  fixture::write_script(root / "in-own-pids",
                        "exec unshare -m -p -f --mount-proc '" + std::string(CORVEL_COMMAND_BIN) + "' \"$@\"");
  fixture::CommandDriver drv((root / "in-own-pids").string(), root / "appdata",
                             {"PATH=" + bin.string() + ":" + std::getenv("PATH")});
  nlohmann::json rows = drv.ok("dev_ports_list");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  std::uint32_t pid = rows[0]["pid"];
  std::string err =
      drv.err("dev_port_kill", {{"pid", pid}, {"port", 3000}, {"address", "*:3000"}, {"command", "node server.js"}});
  EXPECT_EQ(err, "failed to terminate pid " + std::to_string(pid) + ": No such process (os error 3)");
  EXPECT_EQ(drv.ok("dev_ports_list"), nlohmann::json::array());
  std::string p = std::to_string(pid);
  EXPECT_EQ(read_file(root / "report"), p + " " + p + " alive\n") << "the newcomer got the pid, and lives";
}

}  // namespace
}  // namespace corvel::app
