/*
 * Checks that a plugin command passes only when its full name was granted for a matching window
 * and the call has the app origin, while an application command needs no grant.
 */
#include <corvel/shell/acl.hpp>

#include <gtest/gtest.h>

namespace corvel::shell {
namespace {

TEST(Acl, PluginCommandsNeedAGrantForTheWindowAndTheAppOrigin) {
  Acl acl;
  acl.grant("plugin:corvel|terminal_spawn", "main");
  acl.grant("plugin:corvel|terminal_spawn", "main");  // a second permission set adds nothing
  acl.grant("plugin:process|restart", "main");
  // The trailing star is a window pattern, which "main" matches below.
  acl.grant("plugin:window|close", "ma*");

  EXPECT_TRUE(acl.check("plugin:corvel|terminal_spawn", "main", true));
  EXPECT_TRUE(acl.check("plugin:window|close", "main", true));
  EXPECT_TRUE(acl.check("plugin:process|restart", "main", true));
  EXPECT_TRUE(acl.check("db_workspaces_list", "other", false));  // application commands are open

  // The first rows each change one part of a granted call: window, origin or command. The last two
  // hold no complete command, yet still count as plugin commands and are not let through as
  // application ones.
  struct Refused {
    const char* command;
    const char* window;
    bool app_origin;
  } refused[] = {
      {"plugin:corvel|terminal_spawn", "second", true},
      {"plugin:corvel|terminal_spawn", "main", false},
      {"plugin:process|exit", "main", true},
      {"plugin:fs|exists", "main", true},
      {"plugin:corvel|terminal_spawnx", "main", true},
      {"plugin:corvel|", "main", true},
      {"plugin:", "main", true},
  };
  for (const auto& r : refused) {
    auto result = acl.check(r.command, r.window, r.app_origin);
    ASSERT_FALSE(result) << r.command << " from " << r.window;
    EXPECT_EQ(result.error(), std::string("Command ") + r.command + " not allowed by ACL");
  }
  // Four grants were made but one was a repeat, leaving three.
  EXPECT_EQ(acl.granted_commands().size(), 3u);
}

}  // namespace
}  // namespace corvel::shell
