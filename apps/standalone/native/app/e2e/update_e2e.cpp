// The update offer in the real application: the release manifest is served over real HTTPS
// on the loopback endpoint that test builds ask (its certificate issued by the build's own
// test authority); the page offers the newer release in its toast, and the update of a program
// that is not in an installation of its own (the build tree) is refused, before anything is
// downloaded, with the reason in the toast, while the application keeps running.

#include "support/drive.hpp"
#include "support/https_server.hpp"
#include "support/test_endpoint.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <thread>

namespace corvel::e2e {
namespace {

using shell::testing::Response;
using shell::testing::TestAuthority;
using shell::testing::TestServer;

// A picture once the toasts have finished sliding in; what is checked never waits on this.
void settled_shot(Harness& h, const std::string& name) {
  h.wait_for_page("[...document.querySelectorAll('[data-sonner-toast]')].every(t => t.dataset.mounted === 'true')");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  shot(h, name);
}

const char* kToast = "[...document.querySelectorAll('[data-sonner-toast]')].map(t => t.textContent).join('|')";

void update_road(Harness& h, const std::string& refusal) {
  fs::path keys = CORVEL_TEST_KEYS_DIR;
  auto tls =
      TestAuthority::issue(h.root() / "tls", "endpoint", keys / "updater-test-ca.pem", keys / "updater-test-ca.key");
  auto endpoint = serve_test_endpoint(tls);
  TestServer& server = *endpoint;
  json manifest = {
      {"version", "9.9.9"},
      {"notes", "fixes"},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms",
       {{"linux-x86_64", {{"url", server.url("/osmira/osmira.tar.gz")}, {"signature", "bm90IGEgc2lnbmF0dXJl"}}}}}};
  server.route("/osmira/latest.json", Response{200, manifest.dump(), ""});
  // Even the signature is no minisign signature; the refusal comes first.

  h.start_app();
  // The check runs 5 s after the page has mounted.
  ASSERT_TRUE(h.wait_for_page(std::string(kToast) + ".includes('Osmira 9.9.9 is available')", std::chrono::seconds(40)))
      << h.execute(std::string("return ") + kToast + ";").dump() << read_text(h.app_log());
  settled_shot(h, "update-toast");
  const std::string action =
      "[...document.querySelectorAll('[data-sonner-toast] button')].find(b => b.textContent === 'Restart & update')";
  ASSERT_TRUE(h.wait_for_page(action));
  h.execute(action + ".click();");
  ASSERT_TRUE(h.wait_for_page(std::string(kToast) + ".includes('Update failed: ')", std::chrono::seconds(40)))
      << h.execute(std::string("return ") + kToast + ";").dump();
  std::string text = h.execute(std::string("return ") + kToast + ";").get<std::string>();
  EXPECT_NE(text.find(refusal), std::string::npos) << text;
  // The build folder, the daemon beside the program included, is as it was.
  EXPECT_TRUE(fs::exists(fs::path(CORVEL_STANDALONE_BIN).parent_path() / "corveld"));
  EXPECT_EQ(text.find("is available"), std::string::npos) << "one toast, replaced in place: " << text;
  settled_shot(h, refusal.find("package manager") != std::string::npos ? "update-refused-usr" : "update-failed");
  // The failure stays until dismissed: the toast clicked for the update is the one that
  // reports it, not one the toaster takes away after its action.
  EXPECT_NE(h.execute(std::string("return ") + kToast + ";").get<std::string>().find("Update failed: "),
            std::string::npos);
  // Still the running version, still answering.
  EXPECT_TRUE(h.app_pid().has_value());
  EXPECT_EQ(invoke(h, "plugin:app|version"), json({{"ok", "2.0.1"}}));
}

TEST(UpdateE2E, ANewerReleaseIsOfferedAndAProgramOutsideAnOwnedInstallationSaysWhy) {
  Harness h;
  drive(h, [](Harness& h) {
    update_road(h, "Update failed: the program at " + fs::canonical(CORVEL_STANDALONE_BIN).string() +
                       " is not in an installation the updater owns");
  });
}

// The same program seen under /usr (the build folder mounted on /usr/src in a mount namespace
// of this test's own) is the package manager's to update.
TEST(UpdateE2E, AProgramUnderUsrIsThePackageManagersToUpdate) {
  fs::path build = fs::path(CORVEL_STANDALONE_BIN).parent_path().parent_path();
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      !fs::is_directory("/usr/src") || mount(build.c_str(), "/usr/src", nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of our own here";
  setenv("CORVEL_E2E_APP", "/usr/src/bin/corvel-standalone", 1);
  Harness h;
  drive(h, [](Harness& h) {
    update_road(h,
                "Update failed: Osmira was installed by the system's package manager "
                "(/usr/src/bin/corvel-standalone); update it with the package manager");
  });
  unsetenv("CORVEL_E2E_APP");
}

}  // namespace
}  // namespace corvel::e2e
