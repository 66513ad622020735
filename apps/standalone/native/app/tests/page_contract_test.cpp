// The page's command table (apps/standalone/web/src/ipc/commands.ts) held against the
// commands the native side serves: the dispatcher's groups, the terminal plugin's rows and the
// plugins the window shell serves, with the grants of the generated context. A page row the
// native side does not serve, or a native command the page neither calls nor is known not to
// call, fails here before a drive would meet it.

#include <corvel/app/dispatcher.hpp>
#include <corvel/plugin/commands.hpp>
#include <corvel/shell/acl.hpp>
#include <corvel/standalone/startup.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace corvel::app {
namespace {

// The rows of the table, read the way the page's browser tests read them: one row a line,
// `"name": row<...>` or `name: row<...>`, between `export const COMMANDS = {` and `} as const;`.
std::vector<std::string> page_rows(const std::string& text) {
  auto start = text.find("export const COMMANDS = {");
  auto end = text.find("} as const;", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  std::vector<std::string> names;
  std::istringstream lines(text.substr(start, end - start));
  static const std::regex row(R"re(^\s+(?:"([^"]+)"|([a-z_]+)):\s*row<.*)re");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) names.push_back(m[1].matched ? m[1].str() : m[2].str());
  }
  return names;
}

const std::vector<std::string>& page_commands() {
  static const std::vector<std::string> names = [] {
    std::ifstream in(CORVEL_PAGE_COMMANDS_FILE);
    std::stringstream text;
    text << in.rdbuf();
    return page_rows(text.str());
  }();
  return names;
}

constexpr std::string_view kTerminalPrefix = "plugin:corvel|";

// What the native side serves and the page does not call (corvel-command reaches every one):
// the agent and attachment records, diagnostics, the whole-tree commit, a session's folder
// change, and the macOS permission pair that Linux answers but the page never asks.
const std::set<std::string> kNativeOnly = {
    "db_workspace_upsert",
    "db_agent_run_insert",
    "db_agent_run_finish",
    "db_agent_runs_for_workspace",
    "db_attachment_insert",
    "git_is_repo",
    "git_commit_all",
    "shell_command_health",
    "daemon_status_detail",
    "daemon_reveal_launch_agent_path",
    "macos_permission_status",
    "macos_request_accessibility_permission",
    "plugin:corvel|terminal_set_cwd",
};

// The plugins the window shell serves itself and the ones the application registers.
const std::set<std::string> kShellPlugins = {"event", "window", "app", "dialog", "notification", "updater", "process"};

TEST(PageContract, TheTableIsReadAndHoldsEachNameOnce) {
  const auto& names = page_commands();
  ASSERT_GT(names.size(), 50u) << "the page's command table was not read from " << CORVEL_PAGE_COMMANDS_FILE;
  std::set<std::string> seen;
  for (const auto& n : names) EXPECT_TRUE(seen.insert(n).second) << n << " appears twice";
}

TEST(PageContract, ApplicationCommandsBothWays) {
  std::set<std::string> native;
  for (auto n : app_commands_served()) native.emplace(n);
  std::set<std::string> page;
  for (const auto& n : page_commands())
    if (!n.starts_with(shell::kPluginPrefix)) page.insert(n);

  for (const auto& n : page)
    EXPECT_TRUE(native.contains(n)) << "the page calls " << n << ", which the window does not serve";
  for (const auto& n : native)
    EXPECT_TRUE(page.contains(n) || kNativeOnly.contains(n))
        << "the window serves " << n << ": give it a row in the page's table, or say it is not the page's";
  for (const auto& n : kNativeOnly) {
    if (n.starts_with(shell::kPluginPrefix)) continue;
    EXPECT_TRUE(native.contains(n)) << n << " is no longer served";
    EXPECT_FALSE(page.contains(n)) << n << " is the page's now";
  }
}

TEST(PageContract, TerminalCommandsBothWaysUnderThePluginPrefix) {
  std::set<std::string> native;
  for (auto n : plugin::terminal_command_names()) native.insert(std::string(kTerminalPrefix) + std::string(n));
  EXPECT_EQ(std::string("plugin:") + std::string(plugin::kPluginName) + "|", kTerminalPrefix);
  std::set<std::string> page;
  for (const auto& n : page_commands())
    if (n.starts_with(kTerminalPrefix)) page.insert(n);
  for (const auto& n : page)
    EXPECT_TRUE(native.contains(n)) << "the page calls " << n << ", which the plugin does not serve";
  for (const auto& n : native)
    EXPECT_TRUE(page.contains(n) || kNativeOnly.contains(n))
        << "the plugin serves " << n << ": give it a row in the page's table, or say it is not the page's";
}

TEST(PageContract, EveryPluginCommandIsGrantedToTheMainWindow) {
  static const shell::Context ctx = generated_context(embedded_assets());
  for (const auto& n : page_commands()) {
    if (!n.starts_with(shell::kPluginPrefix)) continue;
    auto bar = n.find('|');
    ASSERT_NE(bar, std::string::npos) << n;
    std::string owner = n.substr(shell::kPluginPrefix.size(), bar - shell::kPluginPrefix.size());
    EXPECT_TRUE(owner == plugin::kPluginName || kShellPlugins.contains(owner)) << n << ": no such plugin";
    auto granted = ctx.acl.check(n, "main", true);
    EXPECT_TRUE(granted) << n << ": " << (granted ? "" : granted.error());
  }
}

}  // namespace
}  // namespace corvel::app
