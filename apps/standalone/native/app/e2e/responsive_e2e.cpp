// The window while slow work runs: a clone of a large repository, a push to a remote that
// takes its time and a port listing whose lsof is slow. Each is started from the page as a
// person starts it and shows on its control; meanwhile a cheap command answers at once and
// a line typed into the terminal pane echoes.

#include "support/drive.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace corvel::e2e {
namespace {

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

void sh(Harness& h, const std::string& script) {
  std::string cmd = "cd '" + h.root().string() + "' && HOME='" + (h.root() / "home").string() +
                    "' GIT_CONFIG_NOSYSTEM=1 sh -ec '" + script + "' > '" + (h.root() / "sh.out").string() + "' 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error(script + ": " + read_text(h.root() / "sh.out"));
}

// A program first on PATH that does what the real one does, but, for the calls `when` picks
// (a test of sh over "$1 $3"), holds before answering until the file `go` exists. It marks
// each held call in `log`.
void hold_stub(Harness& h, const std::string& name, const std::string& real, const std::string& when,
               const fs::path& go, const fs::path& log) {
  fs::path stub = h.root() / "stubs" / name;
  write(stub,
        "#!/bin/sh\n"
        "case \"$1 $3\" in " +
            when +
            ")\n"
            "  echo start >> '" +
            log.string() +
            "'\n"
            "  '" +
            real +
            "' \"$@\"; s=$?\n"
            "  echo ran >> '" +
            log.string() +
            "'\n"
            "  while [ ! -e '" +
            go.string() +
            "' ]; do sleep 0.05; done\n"
            "  exit $s;;\n"
            "esac\n"
            "exec '" +
            real + "' \"$@\"\n");
  fs::permissions(stub, fs::perms::owner_all);
}

int lines_of(const fs::path& log, const std::string& word) {
  std::ifstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line == word;
  return n;
}

// Clicks an element as WebDriver does (the pointer on its centre).
void press(Harness& h, const std::string& css) {
  json found = h.command("POST", "/element", {{"using", "css selector"}, {"value", css}});
  if (!found.is_object() || found.empty()) throw std::runtime_error("no element " + css);
  h.command("POST", "/element/" + found.begin().value().get<std::string>() + "/click");
}

// The pointer pressed on an element's centre (also on a disabled one, where WebDriver would refuse).
void pointer_press(Harness& h, const std::string& css) {
  json r = h.execute(
      "const e = document.querySelector(arguments[0]); if (!e) return null; const b = e.getBoundingClientRect();"
      "return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)];",
      json::array({css}));
  if (!r.is_array()) throw std::runtime_error("no element " + css);
  json win = h.window_rect();
  h.xdotool({"mousemove", std::to_string(win.value("x", 0) + r[0].get<int>()),
             std::to_string(win.value("y", 0) + r[1].get<int>()), "click", "1"});
}

const std::string kScreenLines = std::string(kScreenText) + ".split('\\n').map(l => l.trim())";

// Types a line into the terminal pane and waits until the shell's echo of its result shows.
bool typed_line_echoes(Harness& h, const std::string& word) {
  pointer_press(h, "[data-pane-id] .xterm-screen");
  h.xdotool({"type", "--delay", "15", "echo " + word + "-$((6*7))"});
  h.xdotool({"key", "Return"});
  return h.wait_for_page(kScreenLines + ".includes(" + json(word + "-42").dump() + ")", std::chrono::seconds(30));
}

// The page asks a cheap command over and over (as its timers and views do) and keeps how long
// each answer took.
void start_sampling(Harness& h) {
  h.execute(R"(
    window.__lat = []; window.__stopLat = false;
    (async () => {
      const b = window.__CORVEL__;
      while (!window.__stopLat) {
        const t0 = performance.now();
        await b.invoke('fs_path_exists', {path: '/'});
        window.__lat.push({at: Date.now(), ms: performance.now() - t0});
        await new Promise((r) => setTimeout(r, 25));
      }
    })();
  )");
}

double page_now(Harness& h) {
  return h.execute("return Date.now();").get<double>();
}

struct Latency {
  int samples = 0;
  double worst = 0;
};

// A screenshot grabs the X server while it copies the screen, and the window waits for it:
// answers that overlap one are not the application's to answer for.
void timed_shot(Harness& h, const std::string& name) {
  double from = page_now(h);
  shot(h, name);
  h.execute("(window.__shots ||= []).push([arguments[0], Date.now()]);", json::array({from}));
}

// The answers from `from` until the slow command is let go (after that the page has its own
// work to do with the command's answer, such as opening what was cloned).
Latency latency_between(Harness& h, double from, double to) {
  json r = h.execute(
      "const shots = window.__shots || [];"
      "const s = window.__lat.filter((x) => x.at >= arguments[0] && x.at <= arguments[1] &&"
      " !shots.some(([a, b]) => x.at >= a && x.at - x.ms <= b));"
      "return [s.length, Math.max(0, ...s.map((x) => x.ms)),"
      " s.map((x) => [Math.round(x.at - arguments[0]), Math.round(x.ms)]).filter((x) => x[1] > 60)];",
      json::array({from, to}));
  std::cout << "[responsive] answers over 60 ms (ms after the start, ms): " << r[2].dump() << std::endl;
  return {r[0].get<int>(), r[1].get<double>()};
}

void responsive_road(Harness& h) {
  const fs::path root = fs::canonical(h.root());
  const fs::path home = root / "home";
  write(home / ".gitconfig",
        "[user]\n\tname = Osmira Test\n\temail = test@osmira.invalid\n[init]\n\tdefaultBranch = main\n");
  // 48 MiB that no compression makes smaller, in one commit; a bare copy to push to, and the
  // workspace: a clone of it one commit ahead.
  sh(h,
     "git init -q home/big && cd home/big && for i in 1 2 3 4 5 6; do head -c 8M /dev/urandom > blob$i; done && "
     "git add -A && git commit -qm blobs && cd .. && git clone -q --bare big remote.git && git clone -q remote.git ws "
     "&& "
     "cd ws && echo more > more.txt && git add more.txt && git commit -qm more");
  const fs::path ws = home / "ws";
  const fs::path log = root / "held.log";
  const std::string real_git = "/usr/bin/git", real_lsof = "/usr/bin/lsof";
  hold_stub(h, "git", real_git, "clone\\ *|-C\\ push", root / "go-git", log);
  hold_stub(h, "lsof", real_lsof, "*", root / "go-lsof", log);
  // The stubs hold from here on only (the workspace's own set-up runs git and nothing waits).
  write(root / "go-git", "");
  write(root / "go-lsof", "");
  open_confirmed_workspace(h, ws);
  start_sampling(h);
  fs::remove(root / "go-git");
  fs::remove(root / "go-lsof");
  fs::remove(log);
  // The same answers with nothing slow running, for the figures printed beside the others.
  double idle_from = page_now(h);
  h.wait_for_page("window.__lat.length >= 40", std::chrono::seconds(20));
  Latency idle = latency_between(h, idle_from, page_now(h));
  std::cout << "[responsive] idle: " << idle.samples << " answers, worst " << idle.worst << " ms" << std::endl;

  // The push, from the source-control panel of the workspace, to a remote that holds.
  press(h, "[data-toolbar-key=\"git\"]");
  const std::string push = "[aria-label=\"Push, 1 ahead\"]";
  if (!h.wait_for_page("!!document.querySelector('" + push + "')", std::chrono::seconds(30)))
    throw std::runtime_error("no push button: " + h.execute("return document.body.innerText;").dump());
  double push_from = page_now(h);
  press(h, push);
  EXPECT_TRUE(wait_for([&] { return lines_of(log, "start") == 1; })) << read_text(log);
  EXPECT_TRUE(h.wait_for_page("!!document.querySelector('.corvel-sc-sync[aria-busy=\"true\"]:disabled .corvel-spin')"));
  timed_shot(h, "pending-push");
  pointer_press(h, ".corvel-sc-sync[aria-busy=\"true\"]");
  EXPECT_TRUE(typed_line_echoes(h, "during-push"));
  const double push_to = page_now(h);
  write(root / "go-git", "");
  EXPECT_TRUE(h.wait_for_page("document.body.innerText.includes('Pushed')", std::chrono::seconds(30)));
  Latency pushed = latency_between(h, push_from, push_to);
  EXPECT_EQ(lines_of(log, "start"), 1) << read_text(log);
  sh(h, "test \"$(git -C home/remote.git log -1 --format=%s)\" = more");
  EXPECT_GE(pushed.samples, 3);
  EXPECT_LT(pushed.worst, 250) << pushed.samples << " answers";
  std::cout << "[responsive] push: " << pushed.samples << " answers, worst " << pushed.worst << " ms" << std::endl;
  fs::remove(root / "go-git");
  fs::remove(log);

  // The port listing, with an lsof that holds.
  double ports_from = page_now(h);
  press(h, "[data-toolbar-key=\"dev-ports\"]");
  EXPECT_TRUE(wait_for([&] { return lines_of(log, "ran") == 1; })) << read_text(log);
  EXPECT_TRUE(h.wait_for_page(
      "!!document.querySelector('.corvel-ports [aria-label=\"Refresh dev ports\"]:disabled .corvel-spin')"));
  timed_shot(h, "pending-ports");
  // The panel steps aside for the pane (the listing goes on), and comes back with its answer.
  h.xdotool({"key", "Escape"});
  EXPECT_TRUE(h.wait_for_page("!document.querySelector('.corvel-ports')"));
  EXPECT_TRUE(typed_line_echoes(h, "during-ports"));
  const double ports_to = page_now(h);
  write(root / "go-lsof", "");
  press(h, "[data-toolbar-key=\"dev-ports\"]");
  EXPECT_TRUE(
      h.wait_for_page("document.querySelector('.corvel-ports')?.textContent.includes('No developer servers "
                      "detected.') || !!document.querySelector('[data-testid=dev-port]')",
                      std::chrono::seconds(30)));
  Latency ports = latency_between(h, ports_from, ports_to);
  EXPECT_GE(ports.samples, 3);
  EXPECT_LT(ports.worst, 250) << ports.samples << " answers";
  std::cout << "[responsive] ports: " << ports.samples << " answers, worst " << ports.worst << " ms" << std::endl;
  fs::remove(log);

  // The clone, last (the page opens what it cloned): typed into the Open Workspace dialog,
  // its destination chosen in the picker.
  press(h, "[data-toolbar-key=\"open\"]");
  if (!h.wait_for_page("!!document.querySelector('#corvel-ow-url')")) throw std::runtime_error("no clone dialog");
  pointer_press(h, "#corvel-ow-url");
  const std::string url = "file://" + (home / "big").string();
  h.xdotool({"type", "--delay", "10", url});
  if (!h.wait_for_page("document.querySelector('#corvel-ow-url')?.value === " + json(url).dump())) {
    shot(h, "clone-no-url");
    throw std::runtime_error("the address was not typed: " +
                             h.execute("return document.querySelector('#corvel-ow-url')?.value;").dump());
  }
  fs::create_directories(home / "clones");
  // The application's answers start from the file's first line again after its restart.
  fs::remove(h.dialog_answers());
  h.answer_dialog({{"open", (home / "clones").string()}});
  press(h, ".corvel-ow-card .corvel-btn:not(.corvel-ow-go)");
  if (!h.wait_for_page("document.querySelector('.corvel-ow-path')?.textContent === " +
                       json((home / "clones").string()).dump()))
    throw std::runtime_error("the destination was not chosen: " +
                             h.execute("return document.querySelector('.corvel-ow')?.innerText;").dump());
  double clone_from = page_now(h);
  press(h, ".corvel-ow-go");
  EXPECT_TRUE(h.wait_for_page("!!document.querySelector('.corvel-ow-go[aria-busy=\"true\"]:disabled .corvel-spin')"));
  timed_shot(h, "pending-clone");
  // A second press while it runs starts no second clone.
  pointer_press(h, ".corvel-ow-go");
  // The dialog steps aside; the clone goes on.
  h.xdotool({"key", "Escape"});
  EXPECT_TRUE(h.wait_for_page("!document.querySelector('#corvel-ow-url')"));
  EXPECT_TRUE(typed_line_echoes(h, "during-clone")) << h.execute("return " + kScreenLines + ";").dump();
  EXPECT_TRUE(wait_for([&] { return lines_of(log, "ran") == 1; }, std::chrono::seconds(60))) << read_text(log);
  const double clone_to = page_now(h);
  write(root / "go-git", "");
  EXPECT_TRUE(
      h.wait_for_page("[...document.querySelectorAll('.corvel-ws-name, [data-workspace-id]')].some((e) => "
                      "e.textContent.includes('big'))",
                      std::chrono::seconds(30)))
      << h.execute("return document.body.innerText;").dump();
  Latency clone = latency_between(h, clone_from, clone_to);
  EXPECT_EQ(lines_of(log, "start"), 1) << read_text(log);
  EXPECT_EQ(read_text(home / "clones" / "big" / "blob6").size(), 8u << 20);
  EXPECT_GE(clone.samples, 5);
  EXPECT_LT(clone.worst, 250) << clone.samples << " answers";
  std::cout << "[responsive] clone: " << clone.samples << " answers, worst " << clone.worst << " ms" << std::endl;

  h.execute("window.__stopLat = true;");
}

TEST(ResponsiveE2E, TheWindowAnswersWhileACloneAPushAndAPortListingRun) {
  Harness h;
  drive(h, responsive_road);
}

}  // namespace
}  // namespace corvel::e2e
