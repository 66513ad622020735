// Launch-agent status and reveal with stub id, launchctl and opener programs; the daemon
// status record through corvel-command against a stub daemon, the real corveld and the
// socket-path rules.

#include <corvel/app/daemon_diag.hpp>

#include <corvel/base/paths.hpp>
#include <corvel/protocol/socket.hpp>

#include "support/command_driver.hpp"
#include "support/procs.hpp"
#include "support/stub_daemon.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <list>
#include <thread>

namespace corvel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class LaunchAgent : public ::testing::Test {
 protected:
  // stub() writes its scripts into this folder, so it has to exist before a test body runs.
  void SetUp() override { fs::create_directories(bin()); }
  fs::path bin() const { return env.root() / "bin"; }
  std::string f(const std::string& name) const { return (env.root() / name).string(); }
  // With no log file yet the result is empty text, so a stub that never ran reads as no arguments
  // rather than an error.
  std::string log() const { return fs::exists(f("args.log")) ? fixture::read_file(f("args.log")) : ""; }
  // A stub that logs its arguments, one per line, then runs `tail`.
  std::string stub(const std::string& name, const std::string& tail) {
    // The arguments are appended before the tail runs, so even a stub that fails or hangs leaves
    // its log. Stubs share one file, which therefore shows their calls in order. Quoting "$@"
    // keeps an argument with spaces on one line.
    fixture::write_script(bin() / name, "for a in \"$@\"; do echo \"$a\" >> '" + f("args.log") + "'; done\n" + tail);
    return (bin() / name).string();
  }
  std::string plist() const { return (env.home() / "Library/LaunchAgents/com.tarvo.corveld.plist").string(); }

  // GoogleTest builds a new fixture object for each test, so scripts, log and home folder do not
  // carry over from one test to the next.
  fixture::TempEnv env;
};

TEST_F(LaunchAgent, WithoutLaunchctlTheStateIsUndetermined) {
  // The expected text is that of a program that cannot be found, which would not come up where
  // /bin/launchctl exists.
  if (fs::exists("/bin/launchctl")) GTEST_SKIP() << "this machine has a launchctl";
  auto s = launch_agent_status();
  EXPECT_EQ(s.label, "com.tarvo.corveld");
  EXPECT_EQ(s.plist_path, plist());
  EXPECT_FALSE(s.exists);
  EXPECT_EQ(s.loaded, std::nullopt);
  EXPECT_EQ(s.error, "No such file or directory (os error 2)");
  // Comparing the dumped text also fixes the field order and shows that an undetermined state is
  // written as null, not false or left out.
  EXPECT_EQ(to_json(s).dump(),
            R"j({"label":"com.tarvo.corveld","plist_path":")j" + plist() +
                R"j(","exists":false,"loaded":null,"error":"No such file or directory (os error 2)"})j");
}

TEST_F(LaunchAgent, WhatIdAndLaunchctlSay) {
  struct Case {
    const char* name;
    std::string id_tail;
    std::string launchctl_tail;
    // Three outcomes: true when launchctl exits with 0, false when it exits with another status,
    // nullopt when no answer could be had.
    std::optional<bool> loaded;
    std::optional<std::string> error;
  };
  // Output is trimmed before use: ' 501 ' becomes 501 in the launchctl target, and ' Could not
  // find service ' loses its outer spaces. A silent exit 1 still means not loaded, with no error.
  // An id that hangs gives the same text as one that fails silently. With exec the script's shell
  // becomes the sleep itself, so ending that one process ends the stub.
  const Case cases[] = {
      {"loaded", "echo ' 501 '", "echo ignored", true, std::nullopt},
      {"not loaded", "echo 501", "echo ' Could not find service ' >&2; exit 113", false, "Could not find service"},
      {"not loaded, silent", "echo 501", "exit 1", false, std::nullopt},
      {"launchctl hangs", "echo 501", "exec /usr/bin/sleep 30", std::nullopt, "launchctl timed out"},
      {"id fails", "echo ' id: no such user ' >&2; exit 1", "exit 0", std::nullopt, "id: no such user"},
      {"id fails silently", "exit 1", "exit 0", std::nullopt, "could not determine user id for launchctl"},
      {"id hangs", "exec /usr/bin/sleep 30", "exit 0", std::nullopt, "could not determine user id for launchctl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stubs append, so lines of the previous case would otherwise show up in this one.
    // Removing a file that is not there is no error.
    fs::remove(f("args.log"));
    DiagPrograms p{stub("id", c.id_tail), stub("launchctl", c.launchctl_tail), "unused"};
    auto s = launch_agent_status(p);
    EXPECT_EQ(s.loaded, c.loaded);
    EXPECT_EQ(s.error, c.error);
    // This tests that loaded has a value, not that it is true, so the "not loaded" cases check the
    // log too. The first line is what id was given; the other two are the arguments of launchctl.
    if (c.loaded) {
      EXPECT_EQ(log(), "-u\nprint\ngui/501/com.tarvo.corveld\n");
    }
  }
  // With both programs missing, the user id error is the one reported, because the launchctl
  // target cannot be formed without the id.
  DiagPrograms missing{f("no-id"), f("no-launchctl"), "unused"};
  EXPECT_EQ(launch_agent_status(missing).error, "could not determine user id for launchctl");
}

TEST_F(LaunchAgent, PropertyListPath) {
  fs::create_directories(env.home() / "Library/LaunchAgents");
  EXPECT_FALSE(launch_agent_status().exists);
  fs::create_directory(plist());  // a folder of that name is no property list
  EXPECT_FALSE(launch_agent_status().exists);
  // The folder has to go before a regular file can take the same name.
  fs::remove(plist());
  fixture::write_file(plist(), "<plist/>");
  EXPECT_TRUE(launch_agent_status().exists);
  {
    // An empty HOME is treated like an unset one: the path keeps a literal "~" instead of turning
    // into one that starts at the root folder.
    fixture::EnvVar home("HOME", "");
    EXPECT_EQ(launch_agent_plist_path(), "~/Library/LaunchAgents/com.tarvo.corveld.plist");
  }
  fixture::EnvVar home("HOME", std::nullopt);
  EXPECT_EQ(launch_agent_plist_path(), "~/Library/LaunchAgents/com.tarvo.corveld.plist");
}

TEST_F(LaunchAgent, RevealOpensTheFolder) {
  const std::string folder = (env.home() / "Library/LaunchAgents").string();
  struct Case {
    const char* name;
    std::string tail;
    bool revealed;
    std::optional<std::string> error;
  };
  // Text on stderr becomes the error after trimming; a silent failure and a timeout each have a
  // fixed text.
  const Case cases[] = {
      {"opens", "exit 0", true, std::nullopt},
      {"fails with text", "echo ' no handler ' >&2; exit 4", false, "no handler"},
      {"fails silently", "exit 4", false, "open failed"},
      {"hangs", "exec /usr/bin/sleep 30", false, "open timed out"},
  };
  // The pass without the file has to come first, since nothing removes the folder and the property
  // list once they are created.
  for (bool file_there : {false, true}) {
    if (file_there) {
      fs::create_directories(folder);
      fixture::write_file(plist(), "<plist/>");
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (file_there ? " (file there)" : ""));
      fs::remove(f("args.log"));
      auto r = daemon_reveal_launch_agent_path(DiagPrograms{"unused", "unused", stub("opener", c.tail)});
      EXPECT_EQ(r.path, plist());
      EXPECT_EQ(r.revealed, c.revealed);
      EXPECT_EQ(r.error, c.error);
      // The opener is given the folder, not the property list, whether or not the file exists,
      // while r.path still names the file.
      EXPECT_EQ(log(), folder + "\n");
    }
  }
  auto r = daemon_reveal_launch_agent_path(DiagPrograms{"unused", "unused", f("no-opener")});
  EXPECT_FALSE(r.revealed);
  EXPECT_EQ(r.error, "No such file or directory (os error 2)");
}

// ---- through corvel-command ----------------------------------------------------------------

json detail(const fs::path& data) {
  // A new driver is built on each call, so the variables a test has set up to that point are the
  // ones in place when the command starts.
  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, data);
  return drv.ok("daemon_status_detail");
}

TEST(DaemonStatus, AnEventBeforeTheReplyStillMeansAvailable) {
  fixture::TempEnv env;
  const std::string sock = (env.root() / "d.sock").string();
  fixture::EnvVar var("CORVELD_SOCKET", sock);
  // The event goes out ahead of the hello reply, so a client that took the first frame as its
  // answer would report the daemon as unavailable.
  fixture::StubDaemon stub(sock, [](int fd) {
    ASSERT_TRUE(protocol::write_frame(fd, fixture::event_frame()));
    ASSERT_TRUE(protocol::write_frame(fd, fixture::hello_reply(1, 777)));
  });
  json d = detail(env.root() / "appdata");
  EXPECT_EQ(d["platform"], "macos");
  // The whole object is compared, so an extra or missing key fails too. The pid 777 comes from the
  // stub's reply, not from a real process.
  EXPECT_EQ(d["daemon"], json::parse(R"({"available":true,"socket_path":")" + sock +
                                     R"(","daemon_pid":777,"protocol_version":3,"error":null})"));
  EXPECT_EQ(d["launch_agent"]["label"], "com.tarvo.corveld");
  EXPECT_EQ(stub.first_frame(), (protocol::ClientFrame{1, protocol::request::Hello{"corvel-standalone", 3}}));
}

TEST(DaemonStatus, TheRealDaemonAnswers) {
  fixture::TempEnv env;
  const std::string sock = (env.root() / "corveld.sock").string();
  std::string bin = CORVELD_BIN;
  std::string arg = "--socket";
  // posix_spawn takes an array of mutable char pointers that ends in a null pointer. The strings
  // behind them have to stay alive until the call returns.
  std::vector<char*> argv{bin.data(), arg.data(), const_cast<char*>(sock.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // The destructor also runs when a later assertion leaves the test early. Since reap is declared
  // after env, the daemon is stopped and waited for before the temporary folder goes.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  // The daemon is up once its socket takes connections.
  for (int i = 0; i < 2000 && !protocol::connect_unix(sock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // The wait above gives up after 2000 tries of 10 ms, about 20 seconds, and asserts nothing. A
  // daemon that never came up shows as a failed `available` check below.
  fixture::EnvVar var("CORVELD_SOCKET", sock);
  json d = detail(env.root() / "appdata");
  EXPECT_EQ(d["daemon"]["available"], true) << d.dump();
  // The reported pid has to be the one posix_spawn returned, so this also fails if the daemon
  // moves itself into another process.
  EXPECT_EQ(d["daemon"]["daemon_pid"], pid);
  EXPECT_EQ(d["daemon"]["protocol_version"], 3);
}

TEST(DaemonStatus, SocketPathRules) {
  fixture::TempEnv env;
  const std::string root = env.root().string();
  // Grown in short components until the folder alone is past the limit, because one very long name
  // could be refused by the file system.
  std::string deep = root;
  while (deep.size() <= protocol::kMaxSocketPathLen) deep += "/dddddddddddddddddddd";
  fs::create_directories(deep);
  // The file exists, so the lookup gets past "not found" and the length itself is what fails. Its
  // name adds the 7 characters of "/x.sock" that the expected message counts.
  fixture::write_file(deep + "/x.sock", "");
  // The process id keeps the /tmp name apart from that of another run on the same machine.
  const std::string user = "corvel-diag-" + std::to_string(::getpid());
  const std::string tmp_sock = "/tmp/corveld-" + user + ".sock";
  // A plain file is enough for the path to be chosen, and connecting to it is refused because
  // nothing listens there.
  fixture::write_file(tmp_sock, "");
  // This path lies outside the temporary folder, so it needs a cleanup of its own.
  struct Unlink {
    std::string p;
    ~Unlink() { ::unlink(p.c_str()); }
  } unlink_tmp{tmp_sock};

  using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;
  struct Case {
    const char* name;
    Env vars;  // every other variable the rule reads is unset
    std::string path;
    std::string error;
  };
  const std::string data_sock = root + "/xdg/com.tarvo.osmira/sock/corveld.sock";
  // The cases run from the strongest rule to weaker ones, and several also set a weaker variable
  // to show that it loses. An empty CORVELD_SOCKET still counts as set and gives an empty path.
  // The runtime folder wins although the /tmp file for the same USER exists.
  const Case cases[] = {
      {"CORVELD_SOCKET first",
       {{"CORVELD_SOCKET", root + "/a.sock"}, {"CORVEL_DAEMON_SOCKET", root + "/b.sock"}},
       root + "/a.sock",
       "daemon socket not found"},
      {"CORVELD_SOCKET empty",
       {{"CORVELD_SOCKET", ""}, {"CORVEL_DAEMON_SOCKET", root + "/b.sock"}},
       "",
       "daemon socket not found"},
      {"CORVEL_DAEMON_SOCKET",
       {{"CORVEL_DAEMON_SOCKET", root + "/b.sock"}, {"HOME", root}},
       root + "/b.sock",
       "daemon socket not found"},
      {"data folder",
       {{"HOME", root}, {"XDG_DATA_HOME", root + "/xdg"}, {"XDG_RUNTIME_DIR", root}},
       data_sock,
       "daemon socket not found"},
      {"runtime folder",
       {{"XDG_RUNTIME_DIR", root + "/run"}, {"USER", user}},
       root + "/run/corveld.sock",
       "daemon socket not found"},
      {"tmp path when it exists",
       {{"USER", user}},
       tmp_sock,
       "daemon connect failed: Connection refused (os error 111)"},
      {"past the socket address limit",
       {{"CORVELD_SOCKET", deep + "/x.sock"}},
       deep + "/x.sock",
       "daemon connect failed: socket path is " + std::to_string(deep.size() + 7) +
           " bytes long; a Unix socket address holds at most " + std::to_string(protocol::kMaxSocketPathLen)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::list<fixture::EnvVar> vars;
    // Clear first, then apply the case: in the other order the case's own values would be wiped,
    // and without clearing, the machine's settings could decide the path.
    for (const char* n :
         {"CORVELD_SOCKET", "CORVEL_DAEMON_SOCKET", "HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "USER"}) {
      vars.emplace_back(n, std::nullopt);
    }
    for (const auto& [n, v] : c.vars) vars.emplace_back(n, v);
    json d = detail(env.root() / "appdata");
    EXPECT_EQ(d["daemon"]["socket_path"], c.path);
    EXPECT_EQ(d["daemon"]["available"], false);
    EXPECT_EQ(d["daemon"]["error"], c.error);
  }
  struct stat st {};
  // The "data folder" case above left this folder behind, created by the command and open to its
  // owner only. The mask drops the file type bits from st_mode.
  ASSERT_EQ(::stat((root + "/xdg/com.tarvo.osmira/sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // USER missing: the shared "default" name, else the data folder of the password database.
  std::list<fixture::EnvVar> vars;
  for (const char* n : {"CORVELD_SOCKET", "CORVEL_DAEMON_SOCKET", "HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "USER"}) {
    vars.emplace_back(n, std::nullopt);
  }
  // This name is shared by the whole machine, so the file may or may not be there. The test looks
  // before running the command and expects the matching path.
  const bool default_there = fs::exists("/tmp/corveld-default.sock");
  // Asked while HOME and XDG_DATA_HOME are unset, so it resolves the same way as in the command.
  // The socket is expected directly in this folder, not in the "sock" subfolder of the "data
  // folder" case.
  auto data = core::app_data_dir("com.tarvo.osmira");
  ASSERT_TRUE(data.has_value());
  json d = detail(env.root() / "appdata");
  EXPECT_EQ(d["daemon"]["socket_path"],
            default_there ? "/tmp/corveld-default.sock" : (*data / "corveld.sock").string());
}

}  // namespace
}  // namespace corvel::app
