// The status watcher when the user's inotify watch limit runs out: the status events say
// the watch is partial, through build/bin/corvel-command with inotify_add_watch refusing
// (ENOSPC) after a few watches.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "support/command_driver.hpp"
#include "support/git_fixture.hpp"

using namespace corvel::app;
using nlohmann::json;
namespace stdfs = std::filesystem;

namespace {

std::vector<std::string> shim_env(const char* watches) {
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* old = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + old;
  return {std::string("LD_PRELOAD=") + CORVEL_INOTIFY_LIMIT_SHIM, std::string("CORVEL_TEST_INOTIFY_WATCHES=") + watches,
          asan};
}

// The status events the driver has seen so far.
std::vector<json> statuses(const fixture::CommandDriver& drv) {
  std::vector<json> out;
  for (const auto& e : drv.events())
    if (e["event"] == "git:status-changed") out.push_back(e["payload"]);
  return out;
}

}  // namespace

TEST(GitWatchLimit, APartialWatchSaysSoWithItsStatus) {
  fixture::GitEnv env;
  stdfs::path repo = env.repo("app");
  env.sh(repo, "mkdir -p a/b/c d/e f g h");
  stdfs::path data = stdfs::path(env.root()) / "appdata";
  {
    fixture::CommandDriver drv(CORVEL_COMMAND_BIN, data, shim_env("4"));
    drv.ok("git_watch", {{"path", repo.string()}});
    auto seen = statuses(drv);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["repo_root"], repo.string());
    EXPECT_EQ(seen[0]["watch_partial"], true) << seen[0].dump();
    // A second watch of the same repository hears the same.
    drv.ok("git_watch", {{"path", (repo / "a").string()}});
    seen = statuses(drv);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["watch_partial"], true);
  }
  {
    // With watches to spare nothing is added to the record.
    fixture::CommandDriver drv(CORVEL_COMMAND_BIN, data, shim_env("1000"));
    drv.ok("git_watch", {{"path", repo.string()}});
    auto seen = statuses(drv);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], json::parse(R"({"repo_root":")" + repo.string() +
                                   R"(","branch":"main","dirty":false,"ahead":0,"behind":0})"));
  }
}
