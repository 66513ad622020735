// shell_integration_dir through the dispatcher: which resource folder counts, and the
// error when none does.

#include <corvel/app/dispatcher.hpp>
#include <corvel/app/shell_integration.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_env.hpp"

using namespace corvel::app;
namespace fs = std::filesystem;

namespace {

// Makes `dir` with its parents and writes each name as a one-line file, replacing what was there;
// names already in the folder but not listed are kept.
void scripts(const fs::path& dir, std::initializer_list<const char*> names) {
  fs::create_directories(dir);
  for (const char* n : names) std::ofstream(dir / n) << "# shell integration\n";
}

TEST(ShellIntegrationDir, FirstCompleteFolderWinsAndEachCallLooksAgain) {
  fixture::TempEnv env;
  fs::path res = env.root() / "share";
  AppHandle handle(kAppIdentifier);
  handle.set_resource_dir(res);
  AppState state{std::move(handle)};
  auto reply = [&] { return fixture::call(state, "shell_integration_dir", "{}"); };
  auto path_reply = [](const fs::path& p) { return ok_reply(p.string()); };

  EXPECT_EQ(reply(), error_reply(kShellIntegrationMissing));
  // Only the plain folder exists so far, so it is the answer although `_up_/zdotdir` ranks higher,
  // as the link step below shows.
  scripts(res / "zdotdir", {".zshrc", ".bashrc", "config.fish"});
  EXPECT_EQ(reply(), path_reply(res / "zdotdir"));
  scripts(res / "_up_/zdotdir", {".zshrc", ".bashrc"});
  EXPECT_EQ(reply(), path_reply(res / "zdotdir")) << "an incomplete packaged folder is passed over";
  fs::create_directories(res / "_up_/zdotdir/config.fish");
  EXPECT_EQ(reply(), path_reply(res / "zdotdir")) << "a folder named config.fish is no script";
  // The name has to be free first: create_symlink throws when something already stands there.
  fs::remove(res / "_up_/zdotdir/config.fish");
  fs::create_symlink(res / "zdotdir/config.fish", res / "_up_/zdotdir/config.fish");
  EXPECT_EQ(reply(), path_reply(res / "_up_/zdotdir")) << "a link to a script counts";
  // The same state gave a path a moment ago, so an answer kept from an earlier call would fail
  // here.
  fs::remove_all(res);
  EXPECT_EQ(reply(), error_reply(kShellIntegrationMissing));

  // No set_resource_dir on this handle: having no resource folder gives the same error as an empty
  // one.
  AppState without{AppHandle(kAppIdentifier)};
  EXPECT_EQ(fixture::call(without, "shell_integration_dir", "{}"), error_reply(kShellIntegrationMissing));
}

}  // namespace
