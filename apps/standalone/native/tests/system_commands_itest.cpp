// The system, ports and diagnostics commands answered by build/bin/corvel-command, with
// stub programs first on PATH where the real ones would reach outside the test.

#include <corvel/app/permissions.hpp>

#include "support/command_driver.hpp"
#include "support/procs.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace corvel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test writes its stubs into bin() and then starts a driver, which copies this process's
// environment at that moment. Stub files may change while a driver runs, because programs are
// looked up anew, but a changed variable reaches only drivers started later.
class SystemCommands : public ::testing::Test {
 protected:
  // The folder is already on PATH when the fixture is built; it comes into being here, before the
  // test body writes stubs.
  void SetUp() override { fs::create_directories(bin()); }
  fs::path bin() const { return env.root() / "bin"; }
  fs::path data() const { return env.root() / "appdata"; }
  std::string f(const std::string& name) const { return (env.root() / name).string(); }
  // A log that was never written reads as empty text, which is how the tests show that a stub did
  // not run.
  std::string log(const std::string& name) const { return fs::exists(f(name)) ? fixture::read_file(f(name)) : ""; }
  fixture::CommandDriver driver() { return fixture::CommandDriver(CORVEL_COMMAND_BIN, data()); }

  // Declared before `path`, whose initializer needs the root. Members go in reverse order, so PATH
  // is restored before the folder is deleted.
  fixture::TempEnv env;
  fixture::PathFirst path{env.root() / "bin"};
};

TEST_F(SystemCommands, PrivacySettings) {
  // The stub logs its argument count and arguments, then exits with the number in open.rc, or 0
  // without that file. The leading `1:` in the expected log shows that the address arrived as a
  // single argument.
  fixture::write_script(bin() / "xdg-open", "echo \"$#:$*\" >> '" + f("open.log") +
                                                "'\n"
                                                "exit $(cat '" +
                                                f("open.rc") + "' 2>/dev/null || echo 0)");
  fixture::CommandDriver drv = driver();
  // This command takes no arguments: unknown ones, and a `kind` of the wrong type, do not make it
  // fail.
  EXPECT_EQ(drv.ok("macos_permission_status", {{"unrelated", json::array({1, 2})}, {"kind", 5}}),
            json::parse(R"({"platform":"macos","accessibility_trusted":false,"full_disk_access_can_prompt":false})"));
  EXPECT_EQ(drv.ok("macos_request_accessibility_permission"), false);

  EXPECT_TRUE(drv.ok("macos_open_privacy_settings", {{"kind", "full-disk-access"}}).is_null());
  EXPECT_TRUE(drv.ok("macos_open_privacy_settings", {{"kind", "accessibility"}}).is_null());
  EXPECT_EQ(log("open.log"),
            "1:x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles\n"
            "1:x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility\n");

  // Starts the log afresh, so the emptiness check after the loop speaks for the refused kinds
  // alone.
  fs::remove(f("open.log"));
  // Near misses in case, trailing space and underscores, plus empty text: the kind must match
  // exactly.
  for (const char* kind : {"Accessibility", "accessibility ", "", "full_disk_access"}) {
    EXPECT_EQ(drv.err("macos_open_privacy_settings", {{"kind", kind}}), "Unknown privacy settings pane.") << kind;
  }
  EXPECT_EQ(log("open.log"), "");
  // A null kind fails earlier, as an argument error that names the field, not as an unknown pane.
  EXPECT_NE(drv.err("macos_open_privacy_settings", {{"kind", nullptr}}).find("`kind`"), std::string::npos);

  fixture::write_file(f("open.rc"), "3");
  EXPECT_EQ(drv.err("macos_open_privacy_settings", {{"kind", "accessibility"}}),
            "System Settings did not open successfully.");
  // Here the opener dies from a signal and so has no exit code; the answer must be the same as for
  // exit code 3.
  fixture::write_script(bin() / "xdg-open", "kill -9 $$");
  EXPECT_EQ(drv.err("macos_open_privacy_settings", {{"kind", "accessibility"}}),
            "System Settings did not open successfully.");
  fs::remove(bin() / "xdg-open");
  // Must be set before the next driver starts. With the stub gone and bin() as the whole PATH, no
  // opener can be found, which is a different error from one that ran and failed.
  fixture::EnvVar bare("PATH", bin().string());
  fixture::CommandDriver without = driver();
  EXPECT_EQ(without.err("macos_open_privacy_settings", {{"kind", "accessibility"}}),
            "Failed to open System Settings: No such file or directory (os error 2)");
}

TEST_F(SystemCommands, PortsAndTheirArguments) {
  // The pid must belong to a real process, since the last part of the test checks how it ended.
  auto a = fixture::start_sleeper();
  const std::string pa = std::to_string(a.pid());
  // The stub prints lsof's field format: p for the pid, c for the command, n for the address. The
  // address comes twice and must give one row.
  fixture::write_script(bin() / "lsof", "printf 'p" + pa + "\\ncnode\\nn*:3000\\nn*:3000\\n'");
  fixture::write_script(bin() / "ps", "echo 'node dev.js'");
  fixture::write_script(bin() / "kill", "echo \"$*\" >> '" + f("kill.log") + "'");
  fixture::CommandDriver drv = driver();
  EXPECT_EQ(drv.ok("dev_ports_list"),
            json::parse(R"([{"pid":)" + pa +
                        R"(,"port":3000,"address":"*:3000","processName":"node","command":"node dev.js"}])"));

  // Each entry breaks one argument: a port one above the 16-bit maximum of 65535, a negative pid,
  // a pid of 2^32, one more than 32 bits hold, a missing address, and a pid with a fraction.
  const json bad[] = {
      {{"pid", a.pid()}, {"port", 65536}, {"address", "*:3000"}, {"command", "node dev.js"}},
      {{"pid", -1}, {"port", 3000}, {"address", "*:3000"}, {"command", "node dev.js"}},
      {{"pid", 4294967296}, {"port", 3000}, {"address", "*:3000"}, {"command", "node dev.js"}},
      {{"pid", a.pid()}, {"port", 3000}, {"command", "node dev.js"}},
      {{"pid", 1.5}, {"port", 3000}, {"address", "*:3000"}, {"command", "node dev.js"}},
  };
  for (const auto& args : bad) {
    EXPECT_TRUE(drv.err("dev_port_kill", args).starts_with("invalid args `")) << args.dump();
  }
  // The largest 32-bit number passes as an argument, so the refusal comes from the comparison with
  // the detected ports.
  EXPECT_EQ(drv.err("dev_port_kill",
                    {{"pid", 4294967295u}, {"port", 3000}, {"address", "*:3000"}, {"command", "node dev.js"}}),
            "process is not a detected developer port");
  // Pid 0 would mean the caller's whole process group to kill, and it has a refusal of its own.
  EXPECT_EQ(drv.err("dev_port_kill", {{"pid", 0}, {"port", 3000}, {"address", "*:3000"}, {"command", "node dev.js"}}),
            "refusing to kill this process");
  // These are the pid, port, address and command that the list reported above.
  EXPECT_TRUE(
      drv.ok("dev_port_kill", {{"pid", a.pid()}, {"port", 3000}, {"address", "*:3000"}, {"command", "node dev.js"}})
          .is_null());
  // The signal goes to the process itself, not through a kill program found on PATH.
  EXPECT_EQ(log("kill.log"), "");
  // The sleeper is our own child, so its wait status tells which signal ended it: SIGTERM, not
  // SIGKILL.
  auto status = a.wait_for(20000);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

TEST_F(SystemCommands, ToolHealthWithTheRealGit) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "no git in /usr/bin";
  fixture::CommandDriver drv = driver();
  // Must come before the setting is stored below: it checks that a new database has the probe
  // turned off.
  json off = drv.ok("shell_command_health");
  EXPECT_EQ(off["shell"], "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin");
  EXPECT_EQ(off["error"], "shell health probe is disabled (opt-in required)");
  ASSERT_EQ(off["commands"].size(), 5u);
  // Index 2 is git in the fixed order checked further down. Even a disabled probe returns a row
  // for each tool, with the reason in it.
  EXPECT_EQ(off["commands"][2], json::parse(R"j({"command":"git","visible":false,"path":null,"version":null,)j"
                                            R"j("error":"shell health probe is disabled (opt-in required)"})j"));

  // The value is the text "true", not a JSON boolean. The same running driver is asked again, so
  // the setting takes effect without a restart.
  drv.ok("db_app_state_set", {{"key", "corvel:shell-health:enabled"}, {"value", "true"}, {"updatedAt", 1}});
  json on = drv.ok("shell_command_health");
  EXPECT_TRUE(on["error"].is_null());
  std::vector<std::string> names;
  for (const auto& c : on["commands"]) names.push_back(c["command"]);
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "codex", "git", "node", "pnpm"}));
  const json& git = on["commands"][2];
  EXPECT_EQ(git["visible"], true);
  // bin() is first on PATH but holds no git in this test, so the system's own is found.
  EXPECT_EQ(git["path"], "/usr/bin/git");
  EXPECT_TRUE(git["version"].get<std::string>().starts_with("git version ")) << git.dump();
  EXPECT_TRUE(git["error"].is_null());
}

TEST_F(SystemCommands, DiagnosticsAnswerWithoutADaemonOrLaunchd) {
  fixture::write_script(bin() / "xdg-open", "echo \"$*\" >> '" + f("open.log") + "'");
  // Set before driver(), which copies the environment. Nothing creates none.sock, so the daemon
  // counts as absent whatever runs on the machine.
  fixture::EnvVar sock("CORVELD_SOCKET", f("none.sock"));
  fixture::CommandDriver drv = driver();
  json d = drv.ok("daemon_status_detail");
  EXPECT_EQ(d["daemon"],
            json::parse(R"({"available":false,"socket_path":")" + f("none.sock") +
                        R"(","daemon_pid":null,"protocol_version":null,"error":"daemon socket not found"})"));
  // The missing-program error can be expected only where launchctl does not exist; on macOS this
  // part is skipped.
  if (!fs::exists("/bin/launchctl")) {
    EXPECT_TRUE(d["launch_agent"]["loaded"].is_null());
    EXPECT_EQ(d["launch_agent"]["error"], "No such file or directory (os error 2)");
  }
  json r = drv.ok("daemon_reveal_launch_agent_path");
  EXPECT_EQ(r, json::parse(R"({"path":")" + (env.home() / "Library/LaunchAgents/com.tarvo.corveld.plist").string() +
                           R"(","revealed":true,"error":null})"));
  // The reply names the plist file, while the opener is given the folder that contains it.
  EXPECT_EQ(log("open.log"), (env.home() / "Library/LaunchAgents").string() + "\n");
}

TEST_F(SystemCommands, WithoutADatabaseOnlyTheHealthProbeIsRefused) {
  // A regular file stands where the data folder should be, so no database can be opened beneath
  // it.
  fixture::write_file(env.root() / "notadir", "x");
  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, env.root() / "notadir");
  EXPECT_TRUE(
      drv.err("shell_command_health").starts_with("open db " + (env.root() / "notadir" / "corvel.db").string()));
  // The same driver still answers a command that needs no database, so the failed open does not
  // end the program.
  EXPECT_FALSE(drv.ok("macos_permission_status").is_null());
}

}  // namespace
}  // namespace corvel::app
