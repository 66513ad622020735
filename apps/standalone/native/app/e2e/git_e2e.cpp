// Source control inside the real application: git commands called from the page through
// the bridge, and "git:status-changed" heard by the page when the repository changes.

#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace corvel::e2e {
namespace {

// Makes a repository with one commit, then has a single page script subscribe, read the status and
// start the watch. Events collect in window.__gitEvents, a page global that outlives that script,
// so later calls can poll it after a new file makes the tree dirty.
TEST(StandaloneE2E, GitStatusChangedReachesThePage) {
  Harness h;
  fs::path repo = h.root() / "home" / "repo";
  fs::create_directories(repo);
  {
    // The inner scope closes the stream, so the identity is on disk before git commit needs it.
    std::ofstream cfg(h.root() / "home" / ".gitconfig");
    cfg << "[user]\n\tname = Osmira Test\n\temail = test@osmira.invalid\n[init]\n\tdefaultBranch = main\n";
  }
  // The && chain makes a failure at any step reach the exit status checked below.
  std::string setup = "cd '" + repo.string() + "' && HOME='" + (h.root() / "home").string() +
                      "' GIT_CONFIG_NOSYSTEM=1 sh -c 'git init -q && echo hi > a && git add a && git commit -qm first'";
  ASSERT_EQ(std::system(setup.c_str()), 0);
  h.start_app();

  // Listening comes before git_watch so that the watch's first report cannot be missed. The
  // numeric path has its own try, which keeps its expected rejection out of the outer catch.
  json r = h.execute_async(R"(
    const done = arguments[arguments.length - 1]; const repo = arguments[0]; const b = window.__CORVEL__;
    (async () => {
      window.__gitEvents = [];
      await b.listen('git:status-changed', (e) => window.__gitEvents.push(e.payload));
      const status = await b.invoke('git_status', {path: repo});
      await b.invoke('git_watch', {path: repo});
      let badArg = null;
      try { await b.invoke('git_status', {path: 5}); } catch (e) { badArg = String(e); }
      done({status, badArg});
    })().catch((e) => done({err: String(e)}));
  )",
                           json::array({repo.string()}));
  ASSERT_FALSE(r.contains("err")) << r.dump();
  EXPECT_EQ(r["status"]["branch"], "main");
  EXPECT_EQ(r["status"]["dirty"], false);
  // If the bad call were accepted, badArg would stay null and get would throw, failing the test.
  EXPECT_NE(r["badArg"].get<std::string>().find("path"), std::string::npos) << r.dump();
  // The watch's own report first.
  ASSERT_TRUE(h.wait_for_page("window.__gitEvents.length >= 1"));

  { std::ofstream(repo / "b") << "new\n"; }
  EXPECT_TRUE(h.wait_for_page("window.__gitEvents.some((s) => s.dirty === true)"))
      << h.execute("return window.__gitEvents;").dump();
  json events = h.execute("return window.__gitEvents;");
  // The reported root has its symlinks resolved, hence canonical here.
  EXPECT_EQ(events[0]["repo_root"], fs::canonical(repo).string());
  EXPECT_EQ(events[0]["dirty"], false);
  h.execute_async(R"(
    const done = arguments[arguments.length - 1];
    window.__CORVEL__.invoke('git_unwatch', {path: arguments[0]}).then(done, (e) => done(String(e)));
  )",
                  json::array({repo.string()}));
}

}  // namespace
}  // namespace corvel::e2e
