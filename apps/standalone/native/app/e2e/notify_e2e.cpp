// The agent-finish notification in the real application: a Claude run (a stub `claude` first
// on PATH) finishes in a real zsh; while the window has the focus nothing is sent, and once
// another window has it the desktop's notification service (a fake one on a private bus)
// receives the page's notification through the notification plugin.

#include "support/drive.hpp"
#include "support/notification_service.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace corvel::e2e {
namespace {

using shell::testing::FakeNotificationService;
using shell::testing::PrivateBus;

void run_in_pane(Harness& h, const std::string& line) {
  ASSERT_EQ(h.xdotool({"mousemove", "700", "400", "click", "1"}), 0);
  ASSERT_EQ(h.xdotool({"type", "--delay", "20", line}), 0);
  ASSERT_EQ(h.xdotool({"key", "Return"}), 0);
}

int count_in_screen(Harness& h, const std::string& text) {
  return h.execute("return " + std::string(kScreenText) + ".split(" + json(text).dump() + ").length - 1;").get<int>();
}

void notify_road(Harness& h, FakeNotificationService& service) {
  fs::path claude = h.root() / "stubs" / "claude";
  // Given a file name, the run lasts until that file exists.
  std::ofstream(claude)
      << "#!/bin/sh\n[ -z \"$1\" ] || while [ ! -e \"$1\" ]; do sleep 0.05; done\necho claude-stub-done\n";
  fs::permissions(claude, fs::perms::owner_all);
  fs::path proj = fs::canonical(h.root()) / "home" / "p";
  fs::create_directories(proj);
  open_confirmed_workspace(h, proj);

  // Focused and visible: the run finishes unnoticed by the notification service.
  run_in_pane(h, "claude");
  ASSERT_TRUE(wait_for([&] { return count_in_screen(h, "claude-stub-done") == 1; }, std::chrono::seconds(30)));
  ASSERT_TRUE(h.wait_for_page("document.querySelector('[role=status]')?.textContent.includes('Claude')"))
      << h.execute("return document.querySelector('[role=status]')?.textContent;").dump();
  shot(h, "status-agent");

  // The next run finishes while another window has the focus.
  fs::path go = h.root() / "go";
  run_in_pane(h, "claude '" + go.string() + "'");
  fs::path log = h.root() / "other-window.log";
  Child other({CORVEL_DRAG_SOURCE_BIN, "1350", "100", "file:///dev/null"}, h.env(), -1, log);
  ASSERT_TRUE(wait_for([&] { return read_text(log).find("ready") != std::string::npos; })) << read_text(log);
  // No window manager here: the focus is handed over directly, until the window says it lost it.
  ASSERT_TRUE(wait_for([&] {
    h.xdotool({"search", "--onlyvisible", "--class", "corvel-e2e-drag-source", "windowfocus"});
    return invoke(h, "plugin:window|is_focused") == json({{"ok", false}});
  }));
  std::ofstream(go) << "go";

  ASSERT_TRUE(wait_for([&] { return !service.received().empty(); }, std::chrono::seconds(30)))
      << read_text(h.app_log());
  auto got = service.received();
  ASSERT_EQ(got.size(), 1u) << "the focused run sent one as well";
  EXPECT_EQ(got[0].app, "Osmira");
  EXPECT_EQ(got[0].summary, "Claude run finished");
  EXPECT_EQ(got[0].body, "Agent finished in p");
  EXPECT_EQ(count_in_screen(h, "claude-stub-done"), 2);
}

TEST(NotifyE2E, AnAgentRunThatFinishesUnwatchedIsNotifiedThroughTheDesktopService) {
  PrivateBus bus;
  FakeNotificationService service(bus.address());
  Harness h(true, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  drive(h, [&](Harness& h) { notify_road(h, service); });
}

}  // namespace
}  // namespace corvel::e2e
