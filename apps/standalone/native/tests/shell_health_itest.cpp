// The tool health probe against stub tools on a search path of the test's own, with the
// opt-in written to a real database.

#include <corvel/app/db_init.hpp>
#include <corvel/app/shell_health.hpp>
#include <corvel/app/workspaces.hpp>

#include "support/procs.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <list>

namespace corvel::app {
namespace {

namespace fs = std::filesystem;

// Each test writes stub scripts into folders a and b and probes them through the search path
// "a:b", so a is searched first. The opt-in is stored in the database beforehand, since the probe
// reads it from there.
class ShellHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Initialisation fills state.db, which db() dereferences, so it has to come first. The name db
    // before "::" still means the namespace, because that lookup ignores functions.
    ASSERT_TRUE(db::init(state).has_value());
    fs::create_directories(a());
    fs::create_directories(b());
  }
  Db& db() { return *state.db.get(); }
  // app_state_set ignores a write older than the stored one, so the stamp rises with each call and
  // the latest value always counts.
  void opt_in(const std::string& value) { ASSERT_TRUE(app_state_set(db(), kShellHealthKey, value, ++stamp)); }
  fs::path a() const { return env.root() / "a"; }
  fs::path b() const { return env.root() / "b"; }
  HealthProbe probe(std::vector<std::string> commands) const {
    return HealthProbe{a().string() + ":" + b().string(), std::move(commands)};
  }
  // Usable only after an opt-in, since a disabled probe reports a general error, which this helper
  // does not expect.
  CommandHealth one(const std::string& name) {
    auto h = shell_command_health(db(), probe({name}));
    EXPECT_EQ(h.error, std::nullopt);
    return h.commands.at(0);
  }

  fixture::TempEnv env;
  AppState state;
  std::int64_t stamp = 0;
};

TEST_F(ShellHealthTest, OnlyTheExactOptInEnablesTheProbe) {
  fixture::write_script(a() / "git", "echo 'git version 9'");
  // The case without a value must stay first, as any later one leaves a row behind. The text is
  // neither trimmed nor lower-cased: "TRUE", " 1" and "1 " all leave the probe off.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"TRUE", false}, {" 1", false}, {"1 ", false},
      {"yes", false},        {"", false},     {"1", true},   {"true", true},
  };
  for (const auto& [value, on] : cases) {
    if (value) opt_in(*value);
    auto h = shell_command_health(db(), probe({"git", "nothere"}));
    // The search path is reported whether or not the probe is enabled.
    EXPECT_EQ(h.shell, a().string() + ":" + b().string());
    ASSERT_EQ(h.commands.size(), 2u);
    if (on) {
      EXPECT_EQ(h.error, std::nullopt) << *value;
      EXPECT_EQ(h.commands[0].version, "git version 9");
      EXPECT_EQ(h.commands[1].error, "not found on restricted PATH: cannot find binary path");
    } else {
      EXPECT_EQ(h.error, kShellHealthDisabled) << value.value_or("(no row)");
      // When disabled, each requested command still gets an entry, but one that does not tell
      // whether the tool exists.
      for (const auto& c : h.commands) {
        EXPECT_FALSE(c.visible);
        EXPECT_EQ(c.path, std::nullopt);
        EXPECT_EQ(c.error, kShellHealthDisabled);
      }
    }
  }
}

TEST_F(ShellHealthTest, WhatEachToolReports) {
  opt_in("true");
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> version;
    std::optional<std::string> error;
  };
  // The version is the first non-blank line of stdout, trimmed, and it counts even when the tool
  // then exits with 1. Without one, a failing tool reports its trimmed stderr, or a fixed text if
  // that is empty. A tool that succeeds but writes only to stderr gets neither version nor error.
  const Case cases[] = {
      {"crlf", "printf 'v1.2\\r\\nx\\n'", "v1.2", std::nullopt},
      {"spaced", "printf '\\n  tool 3.1  \\nmore'", "tool 3.1", std::nullopt},
      {"fails-after-version", "echo 'tool 1.0'; exit 1", "tool 1.0", std::nullopt},
      {"stderr-only", "echo 'tool 2' >&2", std::nullopt, std::nullopt},
      {"fails-with-text", "echo '  broken install  ' >&2; exit 3", std::nullopt, "broken install"},
      {"fails-silently", "exit 4", std::nullopt, "--version exited unsuccessfully"},
      {"wants-version", "[ \"$#\" = 1 ] && [ \"$1\" = --version ] && echo ok", "ok", std::nullopt},
  };
  for (const auto& c : cases) {
    fixture::write_script(b() / c.name, c.script);
    auto h = one(c.name);
    // A tool that was found stays visible even when running it fails.
    EXPECT_TRUE(h.visible) << c.name;
    EXPECT_EQ(h.path, (b() / c.name).string());
    EXPECT_EQ(h.version, c.version) << c.name;
    EXPECT_EQ(h.error, c.error) << c.name;
  }
}

TEST_F(ShellHealthTest, LookupTakesTheFirstExecutableFileInOrder) {
  opt_in("1");
  fixture::write_file(a() / "tool", "#!/bin/sh\necho from-a\n");  // not executable
  fixture::write_script(b() / "tool", "echo from-b");
  // A folder usually carries execute bits as well, so the lookup must check for a regular file and
  // go on to b.
  fs::create_directories(a() / "dir");
  fixture::write_script(b() / "dir", "echo from-b-dir");
  fs::create_symlink(b() / "tool", a() / "link");
  auto tool = one("tool");
  EXPECT_EQ(tool.path, (b() / "tool").string());
  EXPECT_EQ(tool.version, "from-b");
  EXPECT_EQ(one("dir").path, (b() / "dir").string());
  EXPECT_EQ(one("link").path, (a() / "link").string());  // the link, not its target

  // The application's own PATH plays no part.
  fixture::PathFirst path(env.root() / "elsewhere");
  fs::create_directories(env.root() / "elsewhere");
  fixture::write_script(env.root() / "elsewhere" / "only-mine", "echo 1");
  EXPECT_EQ(one("only-mine").error, "not found on restricted PATH: cannot find binary path");
}

TEST_F(ShellHealthTest, TheToolRunsWithACleanEnvironment) {
  opt_in("true");
  const fs::path dump = env.root() / "env.txt";
  // env is called by its full path because the tool's PATH holds only folders a and b. The
  // variables go to a file, leaving stdout to carry the version line.
  fixture::write_script(a() / "envdump", "/usr/bin/env > '" + dump.string() + "'; echo dumped");
  // A list builds each element in place and never relocates it, so EnvVar need not be copied or
  // moved.
  std::list<fixture::EnvVar> vars;
  // Each variable is given a value first, so its absence from the dump shows that the probe
  // removed it.
  for (auto name : kHealthRemovedEnv) vars.emplace_back(std::string(name), "/nonexistent/" + std::string(name));
  vars.emplace_back("LD_PRELOAD", "");  // an empty preload is harmless to every other program
  vars.emplace_back("CORVEL_HEALTH_KEPT", "yes");
  EXPECT_EQ(one("envdump").version, "dumped");
  const std::string seen = fixture::read_file(dump);
  for (auto name : kHealthRemovedEnv) EXPECT_EQ(seen.find(std::string(name) + "="), std::string::npos) << name;
  // The leading line break ties the match to the variable PATH itself; a longer name ending in
  // PATH would not match.
  EXPECT_NE(seen.find("\nPATH=" + a().string() + ":" + b().string() + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("CORVEL_HEALTH_KEPT=yes"), std::string::npos);
}

TEST_F(ShellHealthTest, AHangingToolTimesOutAndTheNextIsProbed) {
  opt_in("true");
  // With exec, sleep replaces the script's shell, so ending that one process ends the tool. The
  // full path is needed because the restricted PATH does not contain sleep.
  fixture::write_script(a() / "hangs", "exec /usr/bin/sleep 30");
  fixture::write_script(a() / "quick", "echo quick 1");
  // Both tools go into one probe, so a time-out must be charged to the first alone and must not
  // stop the second from running.
  auto h = shell_command_health(db(), probe({"hangs", "quick"}));
  EXPECT_EQ(h.commands.at(0).error, "--version timed out");
  EXPECT_EQ(h.commands.at(0).version, std::nullopt);
  EXPECT_EQ(h.commands.at(1).version, "quick 1");
}

}  // namespace
}  // namespace corvel::app
