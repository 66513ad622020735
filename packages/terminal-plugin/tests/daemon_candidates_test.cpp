/*
 * Checks the order in which the daemon client lists places to look for its binary: the environment
 * variable, the resource folder, the executable's folder, then the development tree. Each case
 * builds a new client and compares the whole list, so an extra, missing or misplaced path fails.
 */
#include <corvel/plugin/daemon_client.hpp>

#include "support/plugin_testkit.hpp"

#include <corvel/testkit/env.hpp>

#include <gtest/gtest.h>

namespace corvel::plugin {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> candidates(const fs::path& resources, DaemonClientOptions options) {
  testkit::RecordingHost host(resources);
  DaemonClient client(std::make_shared<EventRouter>(&host), host, std::move(options));
  return client.daemon_candidates();
}

TEST(DaemonCandidates, VariableThenResourcesThenExecutableFolderThenDevelopmentTree) {
  const std::string suffixed = "corveld-aarch64-apple-darwin";
  // Within one folder the plain name comes before the suffixed one, and for each name the folder
  // itself comes before its "binaries" subfolder, which makes four candidates.
  auto in = [&](const fs::path& dir) {
    return std::vector<fs::path>{dir / "corveld", dir / "binaries" / "corveld", dir / suffixed,
                                 dir / "binaries" / suffixed};
  };
  auto joined = [](std::initializer_list<std::vector<fs::path>> parts) {
    std::vector<fs::path> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<fs::path> dev = {"/dev/target/debug/corveld", "/dev/target/release/corveld"};
  struct Case {
    const char* what;
    std::optional<std::string> variable;
    fs::path resources;
    DaemonClientOptions options;
    std::vector<fs::path> expected;
  };
  // An empty folder contributes no candidates: the last case leaves just the four under "/res".
  const Case cases[] = {
      {"every source",
       "/opt/x/corveld",
       "/res",
       {.executable_dir = "/exe", .dev_root = "/dev"},
       joined({{"/opt/x/corveld"}, in("/res"), in("/exe"), dev})},
      {"no variable, no resources",
       std::nullopt,
       "",
       {.executable_dir = "/exe", .dev_root = "/dev"},
       joined({in("/exe"), dev})},
      {"a variable that is not UTF-8 is left out",
       "/opt/\xff/corveld",
       "/res",
       {.executable_dir = "", .dev_root = ""},
       in("/res")},
  };
  for (const auto& c : cases) {
    corvel::testkit::EnvGuard env;
    // Unset explicitly, since a value inherited from the environment would add a candidate.
    if (c.variable)
      env.set("CORVEL_DAEMON_BIN", *c.variable);
    else
      env.unset("CORVEL_DAEMON_BIN");
    EXPECT_EQ(candidates(c.resources, c.options), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace corvel::plugin
