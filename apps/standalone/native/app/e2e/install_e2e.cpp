// The installed application: `cmake --install` into a temporary prefix lays out the program,
// the daemon, the shell-integration scripts, the licence notices, the desktop entry, the
// icons and the metainfo, each valid by the desktop's own validators. The program started
// from there (nothing of the build tree on its paths) opens its window with the application's
// class, gives its shells the installed scripts, and a second start hands over to it.

#include "support/drive.hpp"
#include "support/https_server.hpp"
#include "support/notification_service.hpp"
#include "support/plugin_fixtures.hpp"
#include "support/test_endpoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvel::e2e {
namespace {

using shell::testing::PrivateBus;
using shell::testing::Response;
using shell::testing::SodiumKey;
using shell::testing::TestAuthority;
using shell::testing::TestServer;
using shell::testing::write_file;

constexpr const char* kAppId = "com.tarvo.osmira";

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

int status_of(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string shq(const fs::path& p) {
  return "'" + p.string() + "'";
}

// The windows of the display with the application's class (WM_CLASS, both halves).
std::vector<std::string> app_windows(Harness& h) {
  std::string cmd = "DISPLAY=" + h.display() + " xdotool search --onlyvisible --class '^" + kAppId + "$' 2>/dev/null";
  std::vector<std::string> ids;
  std::istringstream in(output_of(cmd));
  for (std::string id; std::getline(in, id);)
    if (!id.empty() &&
        output_of("DISPLAY=" + h.display() + " xdotool search --onlyvisible --classname '^" + kAppId + "$' 2>/dev/null")
                .find(id) != std::string::npos)
      ids.push_back(id);
  return ids;
}

fs::path install_prefix(Harness& h) {
  fs::path prefix = h.root() / "opt" / "osmira";
  std::string cmd = "cmake --install " + shq(CORVEL_BUILD_DIR) + " --prefix " + shq(prefix) + " >" +
                    shq(h.root() / "install.log") + " 2>&1";
  if (status_of(cmd) != 0) throw std::runtime_error("cmake --install failed: " + read_text(h.root() / "install.log"));
  return prefix;
}

void check_layout(const fs::path& prefix) {
  for (const char* exe : {"bin/corvel-standalone", "bin/corveld"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / exe)) << exe;
    EXPECT_NE(fs::status(prefix / exe).permissions() & fs::perms::owner_exec, fs::perms::none) << exe;
  }
  fs::path res = prefix / "share" / kAppId;
  for (const char* f : {"zdotdir/.zshrc", "zdotdir/.bashrc", "zdotdir/config.fish", "licenses.txt"})
    EXPECT_TRUE(fs::is_regular_file(res / f)) << f;
  EXPECT_NE(read_text(res / "licenses.txt").find("nlohmann"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/scalable/apps/com.tarvo.osmira.svg"));
  for (int size : {16, 32, 48, 64, 128, 256, 512}) {
    std::string dim = std::to_string(size) + "x" + std::to_string(size);
    fs::path png = prefix / "share/icons/hicolor" / dim / "apps/com.tarvo.osmira.png";
    ASSERT_TRUE(fs::is_regular_file(png)) << png;
    EXPECT_EQ(output_of("identify -format '%wx%h' " + shq(png)), dim) << png;
  }
  fs::path entry = prefix / "share/applications/com.tarvo.osmira.desktop";
  std::string text = read_text(entry);
  EXPECT_NE(text.find("\nExec=" + (prefix / "bin/corvel-standalone").string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nStartupWMClass=com.tarvo.osmira\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=com.tarvo.osmira\n"), std::string::npos) << text;
  fs::path metainfo = prefix / "share/metainfo/com.tarvo.osmira.metainfo.xml";
  EXPECT_EQ(status_of("desktop-file-validate " + shq(entry)), 0) << output_of("desktop-file-validate " + shq(entry));
  EXPECT_EQ(status_of("appstreamcli validate --no-net " + shq(metainfo) + " >/dev/null 2>&1"), 0)
      << output_of("appstreamcli validate --no-net " + shq(metainfo) + " 2>&1");
  // Nothing names the build tree: the installed files stand on their own.
  EXPECT_EQ(output_of("grep -rl " + shq(CORVEL_BUILD_DIR) + " " + shq(prefix / "share") + " 2>/dev/null"), "");
}

// The process whose executable is `exe`, started under the harness's folder.
std::optional<pid_t> process_of(Harness& h, const fs::path& exe) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto link = fs::read_symlink(e.path() / "exe", ec);
    if (ec || link != exe) continue;
    if (read_text(e.path() / "environ").find(h.root().string()) != std::string::npos) return std::stoi(name);
  }
  return std::nullopt;
}

// Starts `exe` a second time, as a person would, with the harness's folders and display and
// the given bus, and answers its exit status; its output goes to second.log.
int second_start(Harness& h, const fs::path& exe, const std::string& bus, const std::string& args = "") {
  std::string cmd = "timeout 60 env -i HOME=" + shq(h.root() / "home") + " XDG_DATA_HOME=" + shq(h.root() / "data") +
                    " XDG_CONFIG_HOME=" + shq(h.root() / "config") + " XDG_CACHE_HOME=" + shq(h.root() / "cache") +
                    " XDG_RUNTIME_DIR=" + shq(h.root() / "run") + " DISPLAY=" + h.display() +
                    " GDK_BACKEND=x11 NO_AT_BRIDGE=1 CORVEL_SHELL_TRACE=1 DBUS_SESSION_BUS_ADDRESS=" + shq(bus) +
                    " PATH=/usr/bin:/bin " + shq(exe) + args + " >" + shq(h.root() / "second.log") + " 2>&1";
  return status_of(cmd);
}

void installed_road(Harness& h, const fs::path& prefix) {
  fs::path exe = fs::canonical(prefix / "bin/corvel-standalone");
  // A stub agent CLI: its run is recognised only through the shell-integration marks.
  std::ofstream(h.root() / "stubs" / "claude") << "#!/bin/sh\necho claude-stub-done\n";
  fs::permissions(h.root() / "stubs" / "claude", fs::perms::owner_all);
  fs::path proj = fs::canonical(h.root()) / "home" / "p";
  fs::create_directories(proj);
  open_confirmed_workspace(h, proj);
  shot(h, "installed-window");

  ASSERT_EQ(app_windows(h).size(), 1u) << "no window with the class " << kAppId;
  auto pid = h.app_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe"), exe);
  // The daemon is the installed one, beside the program.
  ASSERT_TRUE(wait_for([&] { return process_of(h, fs::canonical(prefix / "bin/corveld")).has_value(); }))
      << "the installed corveld is not running";

  // The shell got the installed scripts: its line is marked as a command block, and the
  // agent run in it is recognised (its transcript appears in the workspace).
  ASSERT_EQ(h.xdotool({"mousemove", "700", "400", "click", "1"}), 0);
  ASSERT_EQ(h.xdotool({"type", "--delay", "20", "claude"}), 0);
  ASSERT_EQ(h.xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(h.wait_for_page(std::string(kScreenText) + ".includes('claude-stub-done')"));
  // The shell was started on the installed scripts.
  std::string zdotdir = "ZDOTDIR=" + (prefix / "share" / kAppId / "zdotdir").string();
  EXPECT_TRUE(wait_for([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec))
      if (read_text(e.path() / "comm") == "zsh\n") {
        std::string env = read_text(e.path() / "environ");
        if (env.find(h.root().string()) != std::string::npos && env.find(zdotdir + '\0') != std::string::npos)
          return true;
      }
    return false;
  })) << "no shell runs on "
      << zdotdir;
  ASSERT_TRUE(wait_for([&] {
    std::error_code ec;
    return fs::exists(proj / ".corvel/transcripts", ec) && !fs::is_empty(proj / ".corvel/transcripts", ec);
  })) << "no agent run was recognised from the installed shell integration";

  // A second start hands over to the first and ends at once; one window stays.
  EXPECT_EQ(second_start(h, exe, h.env().at("DBUS_SESSION_BUS_ADDRESS")), 0) << read_text(h.root() / "second.log");
  EXPECT_TRUE(wait_for([&] {
    return read_text(h.app_log()).find("another start asked for the window") != std::string::npos;
  })) << "the first instance was not asked to show its window";
  EXPECT_EQ(app_windows(h).size(), 1u);
  EXPECT_EQ(h.app_pid(), pid);
  EXPECT_EQ(h.execute("return document.title;"), "Osmira");
  // The web view's cache is with the user's caches, not with the data that is kept.
  EXPECT_TRUE(fs::is_directory(h.root() / "cache" / kAppId / "webview"));
  EXPECT_FALSE(fs::exists(h.data_dir() / "webview-cache"));
}

TEST(InstalledE2E, TheInstalledProgramStandsOnItsOwnAndASecondStartHandsOver) {
  PrivateBus bus;
  Harness h(true, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"CORVEL_SHELL_TRACE", "1"}});
  fs::path prefix;
  ASSERT_NO_THROW(prefix = install_prefix(h));
  check_layout(prefix);
  setenv("CORVEL_E2E_APP", (prefix / "bin/corvel-standalone").c_str(), 1);
  drive(h, [&](Harness& hh) { installed_road(hh, prefix); });
  unsetenv("CORVEL_E2E_APP");
}

// Without a session bus there is nobody to hand over to: the second start says so and ends,
// before it opens a window or the database, and the first keeps its own to itself.
TEST(InstalledE2E, WithoutASessionBusASecondStartLeavesTheFirstAlone) {
  Harness h;
  drive(h, [](Harness& h) {
    std::string nobus = "unix:path=" + (h.root() / "no-bus").string();
    h.start_app();
    auto pid = h.app_pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(second_start(h, CORVEL_STANDALONE_BIN, nobus, " --automation"), 1) << read_text(h.root() / "second.log");
    EXPECT_NE(read_text(h.root() / "second.log").find("Osmira is already running for this user"), std::string::npos)
        << read_text(h.root() / "second.log");
    EXPECT_EQ(app_windows(h).size(), 1u);
    EXPECT_EQ(h.app_pid(), pid);
    EXPECT_EQ(h.execute("return document.title;"), "Osmira");
  });
}

// The prefix's list of what it installed, as scripts/package writes it into a release.
void write_install_list(const fs::path& prefix) {
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(prefix)) {
    std::string rel = fs::relative(e.path(), prefix).string();
    paths.push_back(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
  }
  std::sort(paths.begin(), paths.end());
  std::ofstream out(prefix / ".osmira-install");
  out << "# com.tarvo.osmira installed files 1\n";
  for (const auto& p : paths) out << p << "\n";
}

// The build's own updater key (its public half is in the test build's context).
SodiumKey test_build_key() {
  std::string secret = read_text(fs::path(CORVEL_TEST_KEYS_DIR) / "updater-test.key");
  if (secret.size() != 72) throw std::runtime_error("no updater test key in the build folder");
  SodiumKey key;
  std::copy(secret.begin(), secret.begin() + 8, key.key_id.begin());
  std::copy(secret.begin() + 8, secret.end(), key.sk.begin());
  std::copy(key.sk.begin() + 32, key.sk.end(), key.pk.begin());
  return key;
}

const char* kToast = "[...document.querySelectorAll('[data-sonner-toast]')].map(t => t.textContent).join('|')";

// The whole road of an update in an installation of its own: the offer, "Restart & update",
// the new tree swapped in with the user's files kept, and the restarted program that opens
// its window (it waits for the one it replaces instead of handing over to it).
void update_road(Harness& h, const fs::path& prefix) {
  write_install_list(prefix);
  write_file(prefix / "bin/my-tool", "#!/bin/sh\necho mine\n", 0755);
  write_file(prefix.parent_path() / "beside.txt", "beside");
  fs::path tree = h.root() / "release";
  fs::copy(prefix, tree, fs::copy_options::recursive);
  fs::remove(tree / "bin/my-tool");
  write_file(tree / "share" / kAppId / "release-9.9.9.txt", "the new version");
  fs::path archive_file = h.root() / "osmira-9.9.9.tar.gz";
  if (status_of("tar -C " + shq(tree) + " -czf " + shq(archive_file) + " .") != 0) throw std::runtime_error("tar");
  std::string archive = read_text(archive_file);
  std::string signature = shell::testing::sign(test_build_key(), archive, true, "osmira 9.9.9 linux-x86_64");

  fs::path keys = CORVEL_TEST_KEYS_DIR;
  auto tls =
      TestAuthority::issue(h.root() / "tls", "endpoint", keys / "updater-test-ca.pem", keys / "updater-test-ca.key");
  auto endpoint = serve_test_endpoint(tls);
  TestServer& server = *endpoint;
  server.route("/osmira/osmira.tar.gz", Response{200, archive, ""});
  json manifest = {
      {"version", "9.9.9"},
      {"notes", "fixes"},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", server.url("/osmira/osmira.tar.gz")}, {"signature", shell::testing::base64(signature)}}}}}};
  server.route("/osmira/latest.json", Response{200, manifest.dump(), ""});

  h.start_app();
  auto old_pid = h.app_pid();
  ASSERT_TRUE(old_pid);
  ASSERT_TRUE(h.wait_for_page(std::string(kToast) + ".includes('Osmira 9.9.9 is available')", std::chrono::seconds(40)))
      << h.execute(std::string("return ") + kToast + ";").dump();
  const std::string action =
      "[...document.querySelectorAll('[data-sonner-toast] button')].find(b => b.textContent === 'Restart & update')";
  ASSERT_TRUE(h.wait_for_page(action));
  h.execute(action + ".click();");

  fs::path exe = fs::canonical(prefix / "bin/corvel-standalone");
  ASSERT_TRUE(wait_for([&] { return process_gone(*old_pid); }, std::chrono::seconds(40)))
      << "the old version did not end: " << read_text(h.app_log());
  std::optional<pid_t> fresh;
  ASSERT_TRUE(wait_for(
      [&] {
        fresh = process_of(h, exe);
        return fresh && *fresh != *old_pid && app_windows(h).size() == 1;
      },
      std::chrono::seconds(40)))
      << "the restarted program opened no window: " << read_text(h.app_log());
  EXPECT_EQ(read_text(prefix / "share" / kAppId / "release-9.9.9.txt"), "the new version");
  EXPECT_EQ(read_text(prefix / "bin/my-tool"), "#!/bin/sh\necho mine\n");
  EXPECT_EQ(read_text(prefix.parent_path() / "beside.txt"), "beside");
  EXPECT_NE(read_text(prefix / ".osmira-install").find("share/com.tarvo.osmira/release-9.9.9.txt\n"),
            std::string::npos);
  EXPECT_EQ(read_text(prefix / ".osmira-install").find("my-tool"), std::string::npos);
  // Still running a while later: it did not hand over to the ended one.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_FALSE(process_gone(*fresh));
  EXPECT_EQ(app_windows(h).size(), 1u);
  shot(h, "installed-after-update");
}

TEST(InstalledE2E, AnUpdateReplacesTheOwnedPrefixAndTheRestartedProgramOpensItsWindow) {
  PrivateBus bus;
  Harness h(true, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  fs::path prefix;
  ASSERT_NO_THROW(prefix = install_prefix(h));
  setenv("CORVEL_E2E_APP", (prefix / "bin/corvel-standalone").c_str(), 1);
  drive(h, [&](Harness& hh) { update_road(hh, prefix); });
  unsetenv("CORVEL_E2E_APP");
}

}  // namespace
}  // namespace corvel::e2e
