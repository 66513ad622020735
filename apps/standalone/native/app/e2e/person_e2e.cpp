// The page as a person meets it in the first hour: keys that belong to the shell, the copy
// key, an emoji line, a shell that ends with a code, a workspace folder deleted under it, a
// reload right after a command's output, many tabs in a wide and a narrow window, and the
// settings under every theme. Everything is caused by real keys and clicks; the page is
// only read.

#include "support/drive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

namespace corvel::e2e {
namespace {

using namespace std::chrono_literals;

struct Person {
  Harness& h;

  void key(const std::string& k) {
    if (h.xdotool({"key", "--clearmodifiers", k}) != 0) throw std::runtime_error("xdotool key " + k);
  }
  void type(const std::string& text) {
    if (h.xdotool({"type", "--delay", "15", text}) != 0) throw std::runtime_error("xdotool type");
  }
  void line(const std::string& text) {
    type(text);
    key("Return");
  }
  std::string screen() { return h.execute(std::string("return ") + kScreenText + ";").dump(); }
  // The active tab's screen shows a line that is exactly `text`, `times` times at least.
  bool shows(const std::string& text, int times = 1, std::chrono::milliseconds limit = 20s) {
    return h.wait_for_page(
        "Array.from(document.querySelectorAll('.corvel-tab-layer:not([hidden]) .xterm-rows > div'),"
        " r => r.textContent.trim()).filter(l => l === " +
            json(text).dump() + ").length >= " + std::to_string(times),
        limit);
  }
  void need(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + "\nscreen: " + screen());
  }
  int count(const std::string& selector) {
    return h.execute("return document.querySelectorAll(" + json(selector).dump() + ").length;").get<int>();
  }
  // Where the page's point (x, y) is on the screen: the pointer is moved once and the page
  // says where it saw it.
  std::pair<int, int> offset() {
    h.execute("window.__seen = null; addEventListener('mousemove', e => window.__seen = [e.clientX, e.clientY]);");
    h.xdotool({"mousemove", "640", "420"});
    h.xdotool({"mousemove", "641", "421"});
    need(h.wait_for_page("!!window.__seen", 5s), "the page saw no pointer");
    json seen = h.execute("return window.__seen;");
    return {641 - seen[0].get<int>(), 421 - seen[1].get<int>()};
  }
  void click_page(double x, double y, int clicks = 1) {
    auto [dx, dy] = offset();
    h.xdotool({"mousemove", std::to_string(int(x) + dx), std::to_string(int(y) + dy)});
    h.xdotool({"click", "--repeat", std::to_string(clicks), "--delay", "80", "1"});
  }
  void focus_pane() {
    json r = h.execute(
        "const b = document.querySelector('.corvel-tab-layer:not([hidden]) "
        ".corvel-xterm-host').getBoundingClientRect();"
        " return [b.left + b.width / 2, b.top + b.height / 2];");
    click_page(r[0].get<double>(), r[1].get<double>());
  }
};

// A confirmed workspace whose stored snapshot is older than the page's saves, so a reload or
// a restart comes back with the tabs the page saved.
void open_keeping_tabs(Harness& h, const fs::path& folder) {
  std::string id = open_confirmed_workspace(h, folder);
  auto pid = h.app_pid();
  h.stop_app();
  if (!wait_for([&] { return !pid || process_gone(*pid); })) throw std::runtime_error("the application did not end");
  json snapshot = workspace_snapshot(id, folder);
  snapshot["savedAt"] = 1;
  store_snapshot(h, snapshot);
  h.start_app();
  if (!h.wait_for_page(std::string(kScreenText) + ".trim().length > 0", 30s)) throw std::runtime_error("no prompt");
}

fs::path plain_folder(Harness& h, const std::string& name) {
  fs::path p = h.root() / "home" / name;
  fs::create_directories(p);
  return p;
}

// Plain Ctrl+\ and Ctrl+, belong to the shell; Ctrl+Shift+\ splits; Ctrl+Shift+C copies the
// selection (and sends no ^C); an emoji line puts its closing bar where the shell thinks.
void keys_and_widths(Harness& h) {
  Person p{h};
  open_confirmed_workspace(h, plain_folder(h, "keys"));
  p.focus_pane();
  p.line("cat -v");
  p.key("ctrl+backslash");  // the quit signal ends cat; a split would leave it running
  p.line("echo quit-$((40+2))");
  p.need(p.shows("quit-42"), "cat did not quit at Ctrl+\\");
  EXPECT_EQ(p.count("[data-pane-id]"), 1) << "plain Ctrl+\\ split the pane";
  p.key("ctrl+comma");
  p.line("echo comma-$((40+2))");
  p.need(p.shows("comma-42"), "the line after Ctrl+, went missing");
  EXPECT_EQ(p.count(".corvel-dialog"), 0) << "plain Ctrl+, opened Settings";

  // The emoji line: three rockets are six cells, so after the closing bar the cursor stands
  // where it stands after eight plain characters. The shell waits in `read` with the cursor
  // there; the emulator's input box sits at its cursor.
  const std::string cursor_x =
      "const t = document.querySelector('.corvel-tab-layer:not([hidden]) .xterm-helper-textarea');"
      " return parseFloat(t.style.left);";
  p.line("printf '12345678'; read -r x");
  p.need(
      h.wait_for_page("Array.from(document.querySelectorAll('.xterm-rows > div')).some(r => r.textContent.trim() === "
                      "'12345678')"),
      "no plain line");
  const double plain = h.execute(cursor_x).get<double>();
  p.key("Return");
  // The rockets as UTF-8 bytes: the test's shell runs in the C locale.
  p.line("r='\\360\\237\\232\\200'; printf \"|$r$r$r|\"; read -r x");
  p.need(
      h.wait_for_page("Array.from(document.querySelectorAll('.xterm-rows > div')).some(r => r.textContent.trim() === "
                      "'|\\u{1F680}\\u{1F680}\\u{1F680}|')"),
      "no emoji line");
  const double emoji = h.execute(cursor_x).get<double>();
  EXPECT_GT(plain, 0);
  EXPECT_NEAR(emoji, plain, 1.0) << "the cursor after three emoji is not eight cells in";
  shot(h, "person-emoji");
  p.key("Return");

  // Copy: the word is selected with a double click, Ctrl+Shift+C copies it, and Shift+Insert
  // pastes it back into the shell's line.
  p.line("echo copy-me-$((40+2))");
  p.need(p.shows("copy-me-42"), "no line to copy");
  json word = h.execute(R"(
    const rows = Array.from(document.querySelectorAll('.corvel-tab-layer:not([hidden]) .xterm-rows > div'));
    const row = rows.filter(r => r.textContent.trim() === 'copy-me-42').pop(); const b = row.getBoundingClientRect();
    return [b.left + 20, b.top + b.height / 2];)");
  p.click_page(word[0].get<double>(), word[1].get<double>(), 2);
  p.need(h.wait_for_page("document.querySelector('.xterm-selection div') !== null", 5s), "nothing selected");
  p.key("ctrl+shift+c");
  p.type("echo pasted:");
  p.key("shift+Insert");
  p.key("Return");
  p.need(p.shows("pasted:copy-me-42"), "Ctrl+Shift+C did not copy the selection");
  shot(h, "person-copied");

  // A link printed in the pane opens with the desktop's opener.
  p.line("echo https://example.org/osmira-$((40+2))");
  p.need(p.shows("https://example.org/osmira-42"), "no link line");
  json link = h.execute(R"(
    const rows = Array.from(document.querySelectorAll('.corvel-tab-layer:not([hidden]) .xterm-rows > div'));
    const row = rows.filter(r => r.textContent.trim() === 'https://example.org/osmira-42').pop(); const b = row.getBoundingClientRect();
    return [b.left + 60, b.top + b.height / 2];)");
  p.click_page(link[0].get<double>(), link[1].get<double>());
  h.xdotool({"mousemove_relative", "--", "2", "0"});
  h.xdotool({"click", "1"});
  p.need(
      wait_for([&] { return read_text(h.xdg_open_log()).find("https://example.org/osmira-42") != std::string::npos; },
               10s),
      "the link did not open: " + read_text(h.xdg_open_log()));

  // The app's own split key still splits.
  p.key("ctrl+shift+backslash");
  p.need(h.wait_for_page("document.querySelectorAll('[data-pane-id]').length === 2"), "Ctrl+Shift+\\ did not split");
}

TEST(PersonE2E, ShellKeysCopyAndEmojiWidths) {
  Harness h;
  drive(h, keys_and_widths);
}

// `exit 3` shows its code; a workspace folder deleted under the window is reported in the
// next tab, which starts no shell and re-creates nothing.
void ends_and_failures(Harness& h) {
  Person p{h};
  fs::path folder = plain_folder(h, "doomed");
  open_confirmed_workspace(h, folder);
  p.focus_pane();
  p.line("exit 3");
  p.need(h.wait_for_page("(document.querySelector('.corvel-exit-banner') || {}).textContent?.includes("
                         "'Shell exited with code 3')"),
         "no exit banner with the code");
  EXPECT_EQ(h.execute("return document.querySelector('.corvel-pane-status').getAttribute('aria-label');"),
            "Shell exited with code 3");
  shot(h, "person-exit-code");

  fs::remove_all(folder);
  p.key("ctrl+shift+t");
  p.need(h.wait_for_page("Array.from(document.querySelectorAll('.corvel-exit-banner')).some(b => "
                         "b.textContent.includes('The shell could not start'))"),
         "the new tab did not say its shell could not start");
  json text = h.execute(
      "return Array.from(document.querySelectorAll('.corvel-tab-layer:not([hidden]) .corvel-exit-banner'), b => "
      "b.textContent).join('|');");
  EXPECT_NE(text.dump().find("folder not found: " + folder.string()), std::string::npos) << text.dump();
  EXPECT_EQ(h.execute("return document.querySelector('.corvel-tab-layer:not([hidden]) .corvel-pane-status')"
                      ".getAttribute('aria-label');"),
            "Shell could not start");
  EXPECT_FALSE(fs::exists(folder)) << "the deleted folder came back";
  shot(h, "person-deleted-folder");
  // Restart shows the failure again, still without making the folder.
  json restart = h.execute(
      "const b = Array.from(document.querySelectorAll('.corvel-tab-layer:not([hidden]) button')).find(b => "
      "b.textContent === 'Restart shell').getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / "
      "2];");
  p.click_page(restart[0].get<double>(), restart[1].get<double>());
  p.need(h.wait_for_page("!!document.querySelector('.corvel-tab-layer:not([hidden]) .corvel-exit-banner--failed')"),
         "the restart lost the failure");
  EXPECT_FALSE(fs::exists(folder));
}

TEST(PersonE2E, ExitCodeAndADeletedWorkspaceFolder) {
  Harness h;
  drive(h, ends_and_failures);
}

// The menu's reload right after a command's output: the restored pane shows it.
void reload_keeps_output(Harness& h) {
  Person p{h};
  open_keeping_tabs(h, plain_folder(h, "reloaded"));
  p.focus_pane();
  p.line("echo osmira-$((6*7))");
  p.need(p.shows("osmira-42"), "no output");
  h.execute("window.__old = true;");
  p.key("ctrl+shift+r");
  p.need(h.wait_for_page("window.__old === undefined && !!document.querySelector('[data-pane-id] .xterm-rows')", 30s),
         "the page did not come back");
  EXPECT_TRUE(p.shows("osmira-42", 1, 20s)) << "the output before the reload was lost";
  shot(h, "person-reloaded");
}

TEST(PersonE2E, AReloadKeepsTheOutputBeforeIt) {
  Harness h;
  drive(h, reload_keeps_output);
}

// A pane in a repository: its header shows the branch, and its Git items are enabled.
void pane_in_a_repository(Harness& h) {
  Person p{h};
  fs::path repo = plain_folder(h, "repo");
  {
    std::ofstream cfg(h.root() / "home" / ".gitconfig");
    cfg << "[user]\n\tname = Osmira Test\n\temail = test@osmira.invalid\n[init]\n\tdefaultBranch = main\n";
  }
  std::string setup =
      "cd '" + repo.string() + "' && HOME='" + (h.root() / "home").string() +
      "' GIT_CONFIG_NOSYSTEM=1 sh -c 'git init -q && echo hi > a && git add a && git commit -qm first && "
      "git switch -qc feature/header'";
  ASSERT_EQ(std::system(setup.c_str()), 0);
  open_confirmed_workspace(h, repo);
  p.need(h.wait_for_page("(document.querySelector('.corvel-pane-branch') || {}).textContent === 'feature/header'"),
         "the pane header shows no branch");
  json more = h.execute(
      "const b = document.querySelector('[aria-label=\"More pane actions\"]').getBoundingClientRect();"
      " return [b.left + b.width / 2, b.top + b.height / 2];");
  p.click_page(more[0].get<double>(), more[1].get<double>());
  p.need(h.wait_for_page("document.querySelectorAll('.corvel-pane-menu-item').length > 0"),
         "the pane menu did not open");
  json items = h.execute(R"(
    const items = Array.from(document.querySelectorAll('.corvel-pane-menu-item'));
    return ['Commit… (Source Control)', 'Pull (fast-forward)', 'Push branch'].map(label => {
      const item = items.find(i => i.textContent.trim() === label);
      return item ? item.hasAttribute('data-disabled') ? 'disabled' : 'enabled' : 'missing';
    });)");
  EXPECT_EQ(items, json({"enabled", "enabled", "enabled"})) << items.dump();
  shot(h, "person-repository-pane");
  p.key("Escape");
}

TEST(PersonE2E, APaneInARepositoryShowsItsBranchAndGitItems) {
  Harness h;
  drive(h, pane_in_a_repository);
}

// Busy threads on every core the test may use, as long as the value lives: the window's
// page then falls behind the keys, which wait in line for it.
class Load {
 public:
  explicit Load(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i)
      spinners_.emplace_back([this] {
        volatile unsigned long n = 0;
        while (!stop_.load(std::memory_order_relaxed)) n = n + 1;
      });
  }
  ~Load() {
    stop_ = true;
    for (auto& t : spinners_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

// A long line typed fast with the split key pressed at once, on a busy machine: every key
// typed before the split reaches the pane that had the focus, in order, and none the new one.
void keys_before_a_split(Harness& h) {
  Person p{h};
  open_confirmed_workspace(h, plain_folder(h, "order"));
  // Which pane of the shown tab holds the keyboard focus.
  const auto focus_in = [&](int index) {
    return h.wait_for_page(
        "document.activeElement?.closest('[data-pane-id]') === "
        "document.querySelectorAll('.corvel-tab-layer:not([hidden]) [data-pane-id]')[" +
            std::to_string(index) + "]",
        10s);
  };
  for (int round = 1; round <= 3; ++round) {
    if (round > 1) {
      p.key("ctrl+shift+t");
      p.need(h.wait_for_page("document.querySelectorAll('.corvel-tab').length === " + std::to_string(round)),
             "no new tab");
      p.need(h.wait_for_page("(document.querySelector('.corvel-tab-layer:not([hidden]) [data-pane-id]') || {})"
                             ".textContent?.includes('#')",
                             20s),
             "no prompt in the new tab");
    }
    p.focus_pane();
    p.need(focus_in(0), "the pane did not take the focus");
    const std::string word =
        "typed" + std::to_string(round) + "-abcdefghijklmnopqrstuvwxyz-0123456789-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    {
      Load load(4);
      // The split key follows the last character at once, while the page is still behind.
      if (h.xdotool({"type", "--delay", "0", "echo " + word + "-$((40+2))"}) != 0 ||
          h.xdotool({"key", "--clearmodifiers", "ctrl+shift+backslash"}) != 0)
        throw std::runtime_error("xdotool type");
      p.need(h.wait_for_page("document.querySelectorAll('.corvel-tab-layer:not([hidden]) [data-pane-id]').length === 2",
                             30s),
             "the split key did not split");
    }
    const std::string panes =
        "Array.from(document.querySelectorAll('.corvel-tab-layer:not([hidden]) [data-pane-id]'), p => "
        "Array.from(p.querySelectorAll('.xterm-rows > div'), r => r.textContent).join('\\n'))";
    // The new pane's shell got none of it.
    p.need(h.wait_for_page(panes + "[1].includes('#')", 20s), "no prompt in the new pane");
    json text = h.execute("return " + panes + ";");
    EXPECT_EQ(text[1].get<std::string>().find("abcdef"), std::string::npos)
        << "keys reached the new pane: " << text.dump();
    // The old pane's shell holds the whole line: Return there runs it.
    json old = h.execute(
        "const b = document.querySelector('.corvel-tab-layer:not([hidden]) [data-pane-id] .corvel-xterm-host')"
        ".getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2];");
    p.click_page(old[0].get<double>(), old[1].get<double>());
    p.need(focus_in(0), "the old pane did not take the focus");
    p.key("Return");
    // The output, wrapped over the pane's narrow rows.
    EXPECT_TRUE(h.wait_for_page(panes + "[0].replace(/\\s*\\n/g, '').includes(" + json(word + "-42").dump() + ")", 20s))
        << "round " << round << ": the old pane's line was not whole: " << h.execute("return " + panes + ";").dump();
    shot(h, "person-keys-before-split-" + std::to_string(round));
  }
}

TEST(PersonE2E, KeysTypedBeforeASplitReachThePaneThatHadFocus) {
  Harness h;
  drive(h, keys_before_a_split);
}

// Two tabs at a restart, the second not shown: once a click shows it, its pane carries the
// earlier output, the previous-session marker and then the prompt, with no partial-line mark
// of the shell (a lone reverse '#' or '%', and a blank line under it) between them.
void restored_hidden_tab(Harness& h) {
  Person p{h};
  open_keeping_tabs(h, plain_folder(h, "hidden"));
  p.focus_pane();
  p.line("echo first-$((40+2))");
  p.need(p.shows("first-42"), "no output in the first tab");
  p.key("ctrl+shift+t");
  p.need(h.wait_for_page("document.querySelectorAll('.corvel-tab').length === 2"), "no second tab");
  p.need(h.wait_for_page(std::string(kScreenText) + ".includes('#') || " + kScreenText + ".includes('%')", 20s),
         "no prompt in the second tab");
  p.line("echo second-$((40+2))");
  p.need(p.shows("second-42"), "no output in the second tab");
  // The second tab holds two panes, one above the other: each starts at its half's size.
  p.key("ctrl+shift+d");
  p.need(h.wait_for_page("document.querySelectorAll('.corvel-tab-layer:not([hidden]) [data-pane-id]').length === 2"),
         "Ctrl+Shift+D did not split the pane");
  p.need(h.wait_for_page("Array.from(document.querySelectorAll('.corvel-tab-layer:not([hidden]) [data-pane-id]'))[1]"
                         ".textContent.includes('#')",
                         20s),
         "no prompt in the lower pane");
  p.line("echo lower-$((40+2))");
  p.need(p.shows("lower-42"), "no output in the lower pane");
  const auto click_tab = [&](int index) {
    json at = h.execute("const b = document.querySelectorAll('.corvel-tab-label')[" + std::to_string(index) +
                        "].getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2];");
    p.click_page(at[0].get<double>(), at[1].get<double>());
  };
  click_tab(0);
  p.need(h.wait_for_page("document.querySelectorAll('.corvel-tab')[0].classList.contains('corvel-tab--active')"),
         "the first tab was not selected");

  // Closed as a person closes it (File ▸ Close Window), which saves the panes first.
  auto pid = h.app_pid();
  p.key("ctrl+shift+q");
  p.need(wait_for([&] { return !pid || process_gone(*pid); }, 30s), "the application did not end");
  h.start_app();
  p.need(h.wait_for_page("document.querySelectorAll('.corvel-tab').length === 2", 30s),
         "the two tabs did not come back");
  p.need(p.shows("first-42", 1, 30s), "the first tab lost its output");
  // Time for the hidden tab's shell to start and draw its first prompt, unseen.
  std::this_thread::sleep_for(3s);
  shot(h, "person-hidden-tab-before");
  click_tab(1);
  p.need(h.wait_for_page("document.querySelectorAll('.corvel-tab')[1].classList.contains('corvel-tab--active')"),
         "the second tab was not selected");
  p.need(p.shows("second-42"), "the second tab lost its output");
  p.need(p.shows("lower-42"), "the lower pane lost its output");
  shot(h, "person-hidden-tab-shown");
  json panes = h.execute(
      "return Array.from(document.querySelectorAll('.corvel-tab-layer:not([hidden]) [data-pane-id]'), p => "
      "Array.from(p.querySelectorAll('.xterm-rows > div'), r => r.textContent.replace(/\\s+$/, '')));");
  ASSERT_EQ(panes.size(), 2u) << panes.dump();
  for (const auto& pane : panes) {
    std::vector<std::string> lines = pane.get<std::vector<std::string>>();
    auto marker = std::find_if(lines.rbegin(), lines.rend(),
                               [](const std::string& l) { return l.find("previous session") != std::string::npos; });
    ASSERT_NE(marker, lines.rend()) << pane.dump();
    std::vector<std::string> after(marker.base(), lines.end());
    ASSERT_FALSE(after.empty()) << pane.dump();
    EXPECT_FALSE(after.front().empty()) << "a blank line under the marker: " << pane.dump();
    for (const auto& l : after) EXPECT_TRUE(l != "#" && l != "%") << "a partial-line mark: " << pane.dump();
  }
}

TEST(PersonE2E, ARestoredHiddenTabShowsNoPartialLineMark) {
  Harness h;
  drive(h, restored_hidden_tab);
}

// Fourteen tabs at 1200 and at 700 px: the active tab and "New tab" stay in the strip.
void many_tabs(Harness& h) {
  Person p{h};
  open_confirmed_workspace(h, plain_folder(h, "tabs"));
  for (int i = 1; i < 14; ++i) {
    p.key("ctrl+shift+t");
    p.need(h.wait_for_page("document.querySelectorAll('.corvel-tab').length === " + std::to_string(i + 1)),
           "tab " + std::to_string(i + 1) + " did not open");
  }
  const std::string in_view = R"(
    const strip = document.querySelector('.corvel-tabbar').getBoundingClientRect();
    const inside = (el) => { const b = el.getBoundingClientRect(); return b.left >= strip.left - 1 && b.right <= strip.right + 1 && b.width > 0; };
    return [inside(document.querySelector('.corvel-tab--active')), inside(document.querySelector('.corvel-tab-new')),
            document.querySelector('.corvel-tab-new').getBoundingClientRect().left >= document.querySelector('.corvel-tabbar-tabs').getBoundingClientRect().right - 1];)";
  EXPECT_EQ(h.execute(in_view), json({true, true, true})) << "at 1200 px";
  shot(h, "person-tabs-1200");
  // Tab 1 by its key, then the last one again: each is brought into view.
  p.key("ctrl+shift+1");
  p.need(h.wait_for_page("document.querySelector('.corvel-tab--active') === document.querySelector('.corvel-tab')"),
         "Ctrl+Shift+1 did not select the first tab");
  EXPECT_EQ(h.execute(in_view), json({true, true, true})) << "the first tab at 1200 px";
  h.command("POST", "/window/rect", {{"width", 700}, {"height", 700}});
  p.need(wait_for([&] { return h.window_rect()["width"] == 700; }, 5s), "the window did not narrow");
  p.need(h.wait_for_page("innerWidth <= 700"), "the page did not narrow");
  p.focus_pane();
  p.key("ctrl+shift+9");
  p.need(
      h.wait_for_page("document.querySelector('.corvel-tab--active') === document.querySelectorAll('.corvel-tab')[8]"),
      "Ctrl+Shift+9 did not select tab 9");
  EXPECT_EQ(h.execute(in_view), json({true, true, true})) << "at 700 px";
  shot(h, "person-tabs-700");
}

TEST(PersonE2E, ManyTabsKeepTheActiveTabAndNewTabInView) {
  Harness h;
  drive(h, many_tabs);
}

// Every theme's settings under System (this desktop asks for no dark) and Light: a select
// box's text and face differ, and Light gives a light terminal with the default theme.
void settings_looks(Harness& h) {
  Person p{h};
  open_confirmed_workspace(h, plain_folder(h, "looks"));
  for (const std::string appearance : {"system", "light"}) {
    for (const std::string theme : {"obsidian-grove", "carbon-orbit", "graphite-amber", "midnight-cyan"}) {
      // Set up as stored choices, then shown after a reload; opened with its key.
      h.execute("localStorage.setItem('corvel:theme', " + json(appearance).dump() +
                "); localStorage.setItem('corvel:customization:v2', JSON.stringify({fontId: 'jetbrains-mono', "
                "fontSize: 13, themeId: " +
                json(theme).dump() + ", backgroundId: 'solid'})); window.__old = true;");
      h.command("POST", "/refresh");
      p.need(
          h.wait_for_page("window.__old === undefined && !!document.querySelector('[data-pane-id] .xterm-rows')", 30s),
          "no page after the reload");
      p.focus_pane();
      p.key("ctrl+shift+comma");
      p.need(h.wait_for_page("!!document.querySelector('#corvel-set-theme')"), "Settings did not open");
      json look = h.execute(R"(
        const lum = (c) => { const m = c.match(/[\d.]+/g).map(Number); const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
                             return 0.2126 * f(m[0]) + 0.7152 * f(m[1]) + 0.0722 * f(m[2]); };
        const s = getComputedStyle(document.querySelector('#corvel-set-theme'));
        const a = lum(s.color), b = lum(s.backgroundColor);
        const term = getComputedStyle(document.querySelector('.corvel-terminal')).backgroundColor;
        return {contrast: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05), scheme: getComputedStyle(document.documentElement).colorScheme,
                appearance: document.documentElement.dataset.corvelAppearance, terminal: lum(term)};)");
      EXPECT_GT(look["contrast"].get<double>(), 4.5) << appearance << " " << theme << " " << look.dump();
      if (theme == "obsidian-grove" && look["appearance"] == "light") {
        EXPECT_GT(look["terminal"].get<double>(), 0.5) << "a light page kept a dark terminal: " << look.dump();
      }
      if (theme != "obsidian-grove") {
        EXPECT_EQ(look["scheme"], "dark") << theme << " " << look.dump();
      }
      shot(h, "person-settings-" + appearance + "-" + theme);
      p.key("Escape");
      p.need(h.wait_for_page("!document.querySelector('#corvel-set-theme')"), "Settings did not close");
    }
  }
  // The size field takes two digits typed in a row.
  p.key("ctrl+shift+comma");
  p.need(h.wait_for_page("!!document.querySelector('#corvel-set-size')"), "Settings did not open");
  json size = h.execute(
      "const b = document.querySelector('#corvel-set-size').getBoundingClientRect(); return [b.left + b.width / 2, "
      "b.top + b.height / 2];");
  p.click_page(size[0].get<double>(), size[1].get<double>(), 3);
  p.key("ctrl+a");
  p.type("18");
  EXPECT_TRUE(h.wait_for_page("document.querySelector('#corvel-set-size').value === '18'", 5s))
      << h.execute("return document.querySelector('#corvel-set-size').value;").dump();
  shot(h, "person-settings-size");
}

TEST(PersonE2E, SettingsAreReadableUnderEveryThemeAndTheSizeFieldTakesTwoDigits) {
  Harness h;
  drive(h, settings_looks);
}

}  // namespace
}  // namespace corvel::e2e
