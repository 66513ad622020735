// The calls the page's browser drives sent, as the scripted bridge recorded them (the first
// call of each argument shape per command, in CORVEL_PAGE_CALLS), replayed against the native
// side's own argument readers: the application's commands through corvel-command and the real
// dispatcher, the dialog plugin's through the plugin's request readers. An argument the native
// side refuses for its shape ("invalid args ..." from the dispatcher, the dialog's own
// refusals) fails here; any other answer (a missing workspace, a path that is not there) is the
// replay's empty machine speaking and is fine.

#include <corvel/shell/dialog.hpp>

#include "support/command_driver.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace corvel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every recorded call, by command, from every drive's file.
std::map<std::string, std::vector<json>> recorded_calls() {
  std::map<std::string, std::vector<json>> calls;
  const char* dir = std::getenv("CORVEL_PAGE_CALLS");
  if (!dir || !fs::is_directory(dir)) return calls;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    json file = json::parse(in, nullptr, false);
    if (!file.is_object()) continue;
    for (const auto& [cmd, list] : file.items())
      for (const auto& args : list) calls[cmd].push_back(args);
  }
  return calls;
}

const std::map<std::string, std::vector<json>>& calls() {
  static const auto c = recorded_calls();
  return c;
}

// What the dialog plugin's own reader says of a call: "" when it reads it.
std::string dialog_refusal(const std::string& cmd, const json& args) {
  if (cmd.ends_with("|open")) {
    auto r = shell::parse_open_request(args);
    return r ? std::string() : r.error();
  }
  auto r = shell::parse_message_request(args);
  return r ? std::string() : r.error();
}

// The commands the window serves itself, outside the dispatcher: they take one text each.
bool served_by_window(const std::string& cmd) {
  return cmd == "app_open_link" || cmd == "app_open_licenses";
}

TEST(PageReplay, TheDrivesRecordedTheirCalls) {
  ASSERT_FALSE(calls().empty()) << "no recorded calls in CORVEL_PAGE_CALLS; the page drives record them";
  // The drives ask for confirmations and pick folders: both dialog commands are in the replay.
  EXPECT_TRUE(calls().contains("plugin:dialog|message"));
  EXPECT_TRUE(calls().contains("plugin:dialog|open"));
  EXPECT_TRUE(calls().contains("db_workspaces_list"));
}

TEST(PageReplay, TheDispatcherReadsEveryApplicationCallThePageSent) {
  fixture::TempEnv env;
  // Nothing outside the test's folders is touched: the programs the commands would start (git,
  // the desktop's opener, the GitHub client) are stubs that fail.
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  for (const char* program : {"git", "gh", "xdg-open"}) {
    fixture::write_file(bin / program, "#!/bin/sh\necho \"stub $0\" >&2\nexit 1\n");
    fs::permissions(bin / program, fs::perms::owner_all);
  }
  fixture::CommandDriver drv(CORVEL_COMMAND_BIN, env.root() / "appdata",
                             {"PATH=" + bin.string() + ":/usr/bin:/bin", "HOME=" + env.home().string()});
  int replayed = 0;
  for (const auto& [cmd, list] : calls()) {
    if (cmd.starts_with("plugin:") || served_by_window(cmd)) continue;
    for (const auto& args : list) {
      json answer = drv.call(cmd, args);
      ++replayed;
      if (!answer.contains("err")) continue;
      std::string err = answer["err"].is_string() ? answer["err"].get<std::string>() : answer["err"].dump();
      EXPECT_FALSE(err.starts_with("invalid args") || err.starts_with("command " + cmd + " not found"))
          << "the page sends " << cmd << " " << args.dump() << ", which the native side refuses: " << err;
    }
  }
  EXPECT_GT(replayed, 20);
}

TEST(PageReplay, TheDialogPluginReadsEveryCallThePageSent) {
  int replayed = 0;
  for (const char* cmd : {"plugin:dialog|open", "plugin:dialog|message"}) {
    auto it = calls().find(cmd);
    if (it == calls().end()) continue;
    for (const auto& args : it->second) {
      ++replayed;
      EXPECT_EQ(dialog_refusal(cmd, args), "")
          << "the page sends " << cmd << " " << args.dump() << ", which the dialog plugin refuses";
    }
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace corvel::app
