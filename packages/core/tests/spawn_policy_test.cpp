// The spawn policy on its own: which shell, arguments, environment and working folder a
// session would start with, decided without starting anything.
#include <corvel/core/spawn_policy.hpp>
#include <corvel/testkit/env.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace corvel::core;
namespace fs = std::filesystem;

namespace {

using Vars = std::map<std::string, std::optional<std::string>>;  // nullopt: unset / absent

// Gives each test a directory of its own, root_, made before the body and removed with its
// contents afterwards. The tests put real files and links there because the policy's answers
// depend on what the file system resolves.
class SpawnPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvel-policy-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so root_ can take the name only after the call.
    // A fatal failure here also keeps the test body from running without a directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Applies `vars` to this process for the rest of the test.
  void apply(corvel::testkit::EnvGuard& env, const Vars& vars) {
    // An absent value unsets the name instead of setting it to "", since the policy tells the two
    // apart.
    for (const auto& [name, value] : vars) {
      if (value)
        env.set(name, *value);
      else
        env.unset(name);
    }
  }

  fs::path root_;
};

// Two spellings of the fallback are expected. A candidate that is refused, such as "zsh" or a
// SHELL of "dash", gives "/bin/zsh" as written; with no candidate at all the result is the
// resolved "/usr/bin/zsh". The resolved paths hold only on a machine with merged /usr and with
// bash, dash and zsh installed.
TEST_F(SpawnPolicy, ShellIsAListedCanonicalPathOrTheFallback) {
  fs::create_directories(root_ / "bin");
  // A copy, not a link: a link to dash would resolve to a listed path, while realsh resolves to
  // itself and is on no list.
  fs::copy_file("/usr/bin/dash", root_ / "bin" / "realsh");
  fs::create_symlink(root_ / "bin" / "realsh", root_ / "bin" / "fish");
  const std::string odd_link = (root_ / "bin" / "\xff-dash").string();  // not UTF-8, points onto the list
  fs::create_symlink("/usr/bin/dash", odd_link);
  ASSERT_FALSE(fs::exists("/usr/local/bin/nu")) << "the case below needs a listed shell that is missing";
  struct Case {
    std::optional<std::string> requested;
    std::optional<std::string> env_shell;
    std::string chosen;
  } cases[] = {
      {"/bin/bash", {}, "/usr/bin/bash"},  // Debian merges /bin into /usr/bin; both are listed
      {"/bin/../bin/dash", {}, "/usr/bin/dash"},
      {"/usr/local/bin/nu", {}, "/usr/local/bin/nu"},  // listed, cannot be resolved: kept as written
      {"/usr/local/bin/sh", {}, "/bin/zsh"},
      {"/opt/homebrew/bin/dash", {}, "/bin/zsh"},
      {(root_ / "bin" / "fish").string(), {}, "/bin/zsh"},  // the link's target is not listed
      {odd_link, {}, "/usr/bin/dash"},                      // only the resolved path must be UTF-8
      {"/tmp/\xff-missing", {}, "/bin/zsh"},
      {std::string("/bin/bash\0x", 11), {}, "/bin/zsh"},
      {"zsh", {}, "/bin/zsh"},
      {"", "/bin/dash", "/bin/zsh"},  // present though empty: SHELL is not asked
      {std::nullopt, "/bin/dash", "/usr/bin/dash"},
      {std::nullopt, "dash", "/bin/zsh"},
      {std::nullopt, "/bin/dash\xff", "/usr/bin/zsh"},  // not UTF-8 counts as unset
      {std::nullopt, std::nullopt, "/usr/bin/zsh"},     // the fallback, resolved onto the list
  };
  for (const auto& c : cases) {
    corvel::testkit::EnvGuard env;
    // SHELL is set or unset in every case, even where a shell is requested, so the value on the
    // machine running the tests cannot decide a result.
    apply(env, {{"SHELL", c.env_shell}});
    EXPECT_EQ(choose_shell(c.requested), c.chosen)
        << c.requested.value_or("(none)") << " SHELL=" << c.env_shell.value_or("(unset)");
  }
}

// The expected lists start with the shell's own path, which becomes argv[0]. The zsh rows differ
// only in their folder and all get -i.
TEST_F(SpawnPolicy, OnlyZshIsStartedInteractive) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"/usr/bin/zsh", {"/usr/bin/zsh", "-i"}},
      {"/bin/zsh", {"/bin/zsh", "-i"}},
      {"/opt/homebrew/bin/zsh", {"/opt/homebrew/bin/zsh", "-i"}},
      {"/usr/bin/bash", {"/usr/bin/bash"}},
      {"/usr/bin/fish", {"/usr/bin/fish"}},
      {"/usr/local/bin/pwsh", {"/usr/local/bin/pwsh"}},
  };
  for (const auto& [shell, args] : cases) EXPECT_EQ(shell_args(shell), args) << shell;
}

// Each case starts from a process environment with none of the variables the policy reads.
TEST_F(SpawnPolicy, EnvironmentIsRebuiltFromThisProcessAndTheCallersPairs) {
  // PATH is expected as the home folders, the fixed head, the inherited entries, then the fixed
  // tail, with empty entries dropped and the first of any duplicates kept. In the first case the
  // inherited /opt/homebrew/bin is already in the head and goes, while /usr/bin stays in its
  // inherited place, so the tail adds only /bin:/usr/sbin:/sbin.
  const std::string fixed_tail = "/usr/bin:/bin:/usr/sbin:/sbin";
  const std::string fixed_head = "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin";
  struct Case {
    const char* what;
    Vars process;
    // A list and not a map, because order and repeats matter: MY is given as 1 and then 2, and 2
    // must win.
    std::vector<std::pair<std::string, std::string>> pairs;
    // When set together with a usable HOME, HISTFILE points into that home even over the caller's
    // pair; without a home the caller's /h stays.
    std::optional<std::string> zdotdir;
    // Only the names listed here are checked, and nullopt demands that the name is absent. Other
    // variables of the test process may be present in the result.
    Vars expected;
  } cases[] = {
      {"home and an inherited path",
       {{"HOME", "/Users/u"}, {"PATH", "/usr/bin::/opt/homebrew/bin:/custom"}},
       {},
       {},
       {{"PATH", "/Users/u/.local/bin:/Users/u/.cargo/bin:" + fixed_head + ":/usr/bin:/custom:/bin:/usr/sbin:/sbin"}}},
      {"no home", {{"PATH", "/custom"}}, {}, {}, {{"PATH", fixed_head + ":/custom:" + fixed_tail}}},
      {"no path, home joined as written",
       {{"HOME", "/h/"}},
       {},
       {},
       {{"PATH", "/h//.local/bin:/h//.cargo/bin:" + fixed_head + ":" + fixed_tail}}},
      {"variables that are not UTF-8 count as unset",
       {{"HOME", "/h\xff"}, {"PATH", "/p\xff"}},
       {},
       std::string("/z"),
       {{"PATH", fixed_head + ":" + fixed_tail},
        {"HOME", "/h\xff"},
        {"CORVEL_USER_HOME", ""},
        {"CORVEL_USER_ZDOTDIR", ""},
        {"HISTFILE", std::nullopt}}},
      {"terminal variables, then the caller's pairs",
       {{"NODE_OPTIONS", "--inherited"}},
       {{"TERM", "vt100"},
        {"PROMPT", "> "},
        {"PS1", "x"},
        {"SHELL", "/nope"},
        {"HISTFILE", "/h"},
        {"MY", "1"},
        {"MY", "2"},
        {"LD_X", "x"},
        {"DYLD_X", "x"},
        {"NODE_OPTIONS", "x"},
        {"A=B", "x"},
        {"", "x"},
        {"NUL", std::string("a\0b", 3)},
        {"BASH_FUNC_ls%%", "() { :; }"}},
       {},
       {{"TERM", "vt100"},
        {"COLORTERM", "truecolor"},
        {"PROMPT", "> "},
        {"PS1", "\\W \\$ "},
        {"HISTFILE", "/h"},
        {"MY", "2"},
        {"LD_X", std::nullopt},
        {"DYLD_X", std::nullopt},
        {"NODE_OPTIONS", "--inherited"},
        {"A", std::nullopt},
        {"A=B", std::nullopt},
        {"NUL", std::nullopt},
        {"BASH_FUNC_ls%%", std::nullopt},
        {"ZDOTDIR", std::nullopt}}},
      {"zdotdir with a home and no ZDOTDIR",
       {{"HOME", "/Users/u"}},
       {{"HISTFILE", "/h"}},
       std::string("/opt/zdot"),
       {{"ZDOTDIR", "/opt/zdot"},
        {"CORVEL_USER_ZDOTDIR", "/Users/u"},
        {"CORVEL_USER_HOME", "/Users/u"},
        {"HISTFILE", "/Users/u/.zsh_history"}}},
      {"zdotdir with an own ZDOTDIR, one separator in HISTFILE",
       {{"HOME", "/Users/u/"}, {"ZDOTDIR", "/my/zdot"}},
       {},
       std::string("/opt/zdot"),
       {{"ZDOTDIR", "/opt/zdot"},
        {"CORVEL_USER_ZDOTDIR", "/my/zdot"},
        {"CORVEL_USER_HOME", "/Users/u/"},
        {"HISTFILE", "/Users/u/.zsh_history"}}},
      {"zdotdir without a home",
       {},
       {{"HISTFILE", "/h"}},
       std::string("/opt/zdot"),
       {{"CORVEL_USER_ZDOTDIR", ""}, {"CORVEL_USER_HOME", ""}, {"HISTFILE", "/h"}}},
      {"no zdotdir: inherited values pass through",
       {{"ZDOTDIR", "/inherited"}, {"CORVEL_USER_HOME", "/inh"}, {"HISTFILE", "/inh/hist"}},
       {},
       {},
       {{"ZDOTDIR", "/inherited"},
        {"CORVEL_USER_HOME", "/inh"},
        {"HISTFILE", "/inh/hist"},
        {"CORVEL_USER_ZDOTDIR", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    corvel::testkit::EnvGuard env;
    for (const char* name : {"HOME", "PATH", "ZDOTDIR", "HISTFILE", "CORVEL_USER_HOME", "CORVEL_USER_ZDOTDIR",
                             "CORVEL_COMPACT_PROMPT", "NODE_OPTIONS", "TERM", "COLORTERM", "PROMPT", "PS1", "MY"})
      env.unset(name);
    // Must come after the unsets above, which would otherwise wipe the case's own values.
    apply(env, c.process);
    SpawnOpts opts;
    opts.env = c.pairs;
    opts.zdotdir = c.zdotdir;
    auto got = child_environment(opts, "/usr/bin/dash");
    // Holds for the case whose pairs carry SHELL=/nope too: the shell passed in wins over the
    // caller.
    EXPECT_EQ(got["SHELL"], "/usr/bin/dash");
    EXPECT_EQ(got["CORVEL_COMPACT_PROMPT"], "1");
    for (const auto& [name, value] : c.expected) {
      // Looked up with find, since operator[] would insert an empty entry and make an absent name
      // look present.
      auto it = got.find(name);
      if (value) {
        // Fatal, because the next line dereferences the iterator.
        ASSERT_NE(it, got.end()) << name;
        EXPECT_EQ(it->second, *value) << name;
      } else {
        // The message is evaluated only when the check fails, and then the iterator does point at
        // an entry.
        EXPECT_EQ(it, got.end()) << name << "=" << it->second;
      }
    }
  }
}

TEST_F(SpawnPolicy, WorkingFolderIsTheCanonicalDirectoryElseHomeAsWrittenElseRoot) {
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  // HOME goes through a link so that a resolved home would differ from the one written, and the
  // cases can tell which was returned.
  fs::create_directory_symlink(root_ / "real", root_ / "homelink");
  std::ofstream(root_ / "file").put('x');
  // The directory really exists, so falling back to "/" can only come from its name.
  const std::string odd_home = (root_ / "h\xff").string();  // a directory whose name is not UTF-8
  fs::create_directories(odd_home);
  // Resolved here as well, since the temporary folder may itself lie behind a link.
  const std::string real = fs::canonical(root_ / "real").string();
  const std::string home = (root_ / "homelink").string();
  // In the case with an embedded NUL, the part before the NUL names an existing directory, so a
  // policy that stopped reading there would return it instead of home.
  struct Case {
    std::string cwd;
    std::optional<std::string> home;
    std::string chosen;
  } cases[] = {
      {(root_ / "link").string(), home, real},
      {(root_ / "real" / ".." / "real").string(), home, real},
      {(root_ / "file").string(), home, home},  // HOME is not resolved
      {(root_ / "missing").string(), home, home},
      {"", home, home},
      {(root_ / "real").string() + std::string("\0x", 2), home, home},
      {(root_ / "file").string(), std::nullopt, "/"},
      {(root_ / "file").string(), (root_ / "file").string(), "/"},
      {(root_ / "file").string(), odd_home, "/"},  // not UTF-8 counts as unset
  };
  for (const auto& c : cases) {
    corvel::testkit::EnvGuard env;
    apply(env, {{"HOME", c.home}});
    EXPECT_EQ(choose_cwd(c.cwd), c.chosen) << c.cwd << " HOME=" << c.home.value_or("(unset)");
  }
}

// The plan is what execve gets: the arguments, and the environment as NAME=value in name order.
TEST_F(SpawnPolicy, PlanHoldsTheChoicesInTheFormTheChildTakes) {
  corvel::testkit::EnvGuard env;
  // An existing directory, so the missing cwd below has a home to fall back to.
  env.set("HOME", root_.string());
  env.unset("SHELL");
  SpawnOpts opts;
  opts.shell = "/bin/bash";
  opts.cwd = (root_ / "missing").string();
  // Given out of name order to show the sorting, and with an equals sign in a value, which is
  // allowed there though not in a name.
  opts.env = {{"B_VAR", "2"}, {"A_VAR", "1=1"}};
  SpawnPlan plan = plan_spawn(opts);
  EXPECT_EQ(plan.shell, "/usr/bin/bash");
  EXPECT_EQ(plan.args, std::vector<std::string>{"/usr/bin/bash"});
  EXPECT_EQ(plan.cwd, root_.string());
  std::vector<std::string> expected;
  // Built from child_environment with the resolved shell, so this compares form and order only;
  // the contents have their own test.
  for (const auto& [name, value] : child_environment(opts, "/usr/bin/bash")) expected.push_back(name + "=" + value);
  EXPECT_EQ(plan.env, expected);
  // Ties the comparison to a concrete entry, as two empty environments would also be equal.
  EXPECT_NE(std::find(plan.env.begin(), plan.env.end(), "A_VAR=1=1"), plan.env.end());
}

}  // namespace
