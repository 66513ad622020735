// Start-up and resident memory of the real application with its workspace restored.
//
//   cold start to the first prompt drawn   from the WebDriver new-session request (the driver
//                                          launches corvel-standalone) until the restored
//                                          workspace's first pane shows its prompt, polled
//                                          through WebDriver; no daemon running, a fresh
//                                          process, the database written by an earlier start.
//                                          Median of several. Peer from the same runs: the
//                                          bare WebKitGTK view loading the same built page on
//                                          the same display, to its load-finished.
//                                          Alternately with compositing on (as the product
//                                          runs; Mesa's software GL under Xvfb) and off.
//                                          On the way, from the page's own clock: when its
//                                          navigation began, its scripts had run and it first
//                                          painted content, from the same start request.
//   resident memory                        compositing on: RSS from /proc of corvel-standalone, its WebKit
//                                          processes and corveld, idle, with 1 pane and with
//                                          16 panes (split from the keyboard, each split
//                                          halving the largest pane), and how many of the
//                                          16 drew their prompt.
//
// Every process is ended on the way out (the harness ends its folder's processes).
//   bench_page_start [cold starts (3)] [panes (16)]

#include "../support/proc_stats.hpp"
#include "page_driver.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace corvel::bench;
using corvel::e2e::Child;
using corvel::e2e::Compositing;
using corvel::e2e::process_gone;
using corvel::e2e::read_text;
using corvel::e2e::wait_for;
using namespace std::chrono_literals;

long rss_kib(pid_t pid) {
  return status_kib(pid);
}

struct Memory {
  long app = 0, web = 0, network = 0, daemon = 0;
};

// The daemon leaves the application's process group; it is found by the folder in its
// environment.
std::vector<pid_t> daemons_under(const fs::path& root) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    if (read_text(e.path() / "comm").starts_with("corveld") &&
        read_text(e.path() / "environ").find(root.string()) != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

Memory memory(Harness& h) {
  Memory m;
  auto app = h.app_pid();
  if (!app) return m;
  m.app = rss_kib(*app);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])) ||
        corvel::bench::parent_pid(std::stoi(name)) != *app)
      continue;
    std::string comm = read_text(e.path() / "comm");
    if (comm.starts_with("WebKitWebProces")) m.web += rss_kib(std::stoi(name));
    if (comm.starts_with("WebKitNetworkPr")) m.network += rss_kib(std::stoi(name));
  }
  for (pid_t d : daemons_under(h.root())) m.daemon += rss_kib(d);
  return m;
}

void print_memory(const char* what, const Memory& m) {
  std::printf("  %-22s app %7.1f   web process %7.1f   network process %6.1f   corveld %6.1f   total %7.1f MiB\n", what,
              m.app / 1024.0, m.web / 1024.0, m.network / 1024.0, m.daemon / 1024.0,
              (m.app + m.web + m.network + m.daemon) / 1024.0);
}

const std::string kPanesDrawn =
    "Array.from(document.querySelectorAll('[data-pane-id] .xterm-rows'))"
    ".filter(r => r.textContent.trim().length > 0).length";

// Makes the largest pane the active one (a press on it, as a click would) and answers the
// split that halves it along its longer side: "h" (right) or "v" (down).
constexpr const char* kActivateLargest = R"JS(
let best = null, area = -1;
for (const p of document.querySelectorAll('[data-pane-id]')) {
  const r = p.getBoundingClientRect();
  if (r.width * r.height > area) { area = r.width * r.height; best = p; }
}
const r = best.getBoundingClientRect();
const at = {bubbles: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2};
best.dispatchEvent(new PointerEvent('pointerdown', at));
best.dispatchEvent(new MouseEvent('mousedown', at));
best.dispatchEvent(new MouseEvent('mouseup', at));
return r.width >= r.height ? 'h' : 'v';
)JS";

// The bare web view's own figure: milliseconds from its process start to load-finished.
double bare_webview(Harness& h) {
  fs::path log = h.root() / "bare-webview.log";
  Child c({CORVEL_BARE_WEBVIEW_BIN, std::string("file://") + CORVEL_PAGE_DIST + "/index.html"}, h.env(), -1, log);
  double ms = -1;
  wait_for(
      [&] {
        std::string out = read_text(log);
        auto at = out.find("load-finished ");
        if (at == std::string::npos) return false;
        ms = std::atof(out.c_str() + at + 14);
        return true;
      },
      30s);
  c.stop();
  return ms;
}

// One cold start: the application started once to make its database, ended with its daemon, the
// workspace snapshot stored, then started again and timed to the restored pane's first prompt.
// Answers our figure and the bare view's from the same display; the harness is left running.
struct ColdStart {
  double ours = -1, peer = -1;
  bool composited = false;
  // Where our start went, in ms from the start request: the page's navigation began, its
  // scripts had run (DOMContentLoaded), and its first contentful paint (-1 when not reported).
  double navigation = -1, scripts = -1, painted = -1;
};

// The page's own clock for the phases of its load, as milliseconds since the epoch.
constexpr const char* kPageTimes = R"JS(
const n = performance.getEntriesByType('navigation')[0];
const fcp = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');
const o = performance.timeOrigin;
return [o, n ? o + n.domContentLoadedEventEnd : -1, fcp ? o + fcp.startTime : -1];
)JS";

ColdStart cold_start(Harness& h) {
  fs::path folder = h.root() / "home" / "proj";
  fs::create_directories(folder);
  h.start_app();
  auto first = h.app_pid();
  h.stop_app();
  if (first) wait_for([&] { return process_gone(*first); });
  for (pid_t d : daemons_under(h.root())) {
    kill(d, SIGTERM);
    wait_for([&] { return process_gone(d); }, 10s);
  }
  corvel::e2e::store_snapshot(h, corvel::e2e::workspace_snapshot("ws-bench", folder));
  ColdStart r;
  double t0 = wall_ms();
  h.start_app();
  if (!h.wait_for_page(kPanesDrawn + " >= 1", 60s)) throw std::runtime_error("no prompt drawn after the start");
  r.ours = wall_ms() - t0;
  const json times = h.execute(kPageTimes);
  const auto since = [&](std::size_t i) { return times[i].get<double>() < 0 ? -1 : times[i].get<double>() - t0; };
  r.navigation = since(0);
  r.scripts = since(1);
  r.painted = since(2);
  r.composited = web_process_composites(h);
  r.peer = bare_webview(h);
  return r;
}

void memory_and_panes(Harness& h, int panes) {
  // Memory: the last run's application, left idle.
  std::this_thread::sleep_for(3s);
  print_memory("idle, 1 pane", memory(h));
  std::fflush(stdout);
  if (h.xdotool({"mousemove", "900", "450", "click", "1"}) != 0) throw std::runtime_error("xdotool failed");
  // Each split goes to the largest pane, along its longer side, so sixteen panes end as a
  // grid of panes large enough to show a prompt (splitting the newest pane each time halves
  // it down to a few pixels, where an emulator has nothing to draw into).
  for (int n = 1; n < panes; ++n) {
    std::string dir = h.execute(kActivateLargest).get<std::string>();
    h.xdotool({"key", "--clearmodifiers", dir == "h" ? "ctrl+shift+backslash" : "ctrl+shift+d"});
    if (!h.wait_for_page("document.querySelectorAll('[data-pane-id]').length >= " + std::to_string(n + 1), 20s))
      throw std::runtime_error("split " + std::to_string(n) + " did not open a pane");
  }
  const double made = wall_ms();
  h.wait_for_page(kPanesDrawn + " >= " + std::to_string(panes), 60s);
  const int drawn = h.execute("return " + kPanesDrawn + ";").get<int>();
  std::printf("  %d panes made in quick succession: %d drew a prompt within 60 s (%.0f ms after the last split)\n",
              panes, drawn, wall_ms() - made);
  if (drawn < panes)
    std::printf("%s\n", h.execute(R"JS(return Array.from(document.querySelectorAll('[data-pane-id]'), (p) => {
      const r = p.getBoundingClientRect(); const id = p.getAttribute('data-pane-id');
      const t = window.__corvelDebug && window.__corvelDebug.terminalOf(id);
      const rows = p.querySelector('.xterm-rows');
      return `    pane ${Math.round(r.width)}x${Math.round(r.height)} px, emulator ${t ? t.cols + 'x' + t.rows : '-'}, ${rows ? rows.textContent.trim().length : 0} characters drawn`;
    }).join('\n');)JS")
                            .get<std::string>()
                            .c_str());
  std::this_thread::sleep_for(5s);
  std::string label = "idle, " + std::to_string(panes) + " panes";
  print_memory(label.c_str(), memory(h));
}

int run(int starts, int panes) {
  std::printf("start-up and memory of corvel-standalone (load average %s)\n", load_average().c_str());
  // The product's web view composites through GL; under Xvfb that is Mesa's software GL. The
  // runs alternate between compositing on and off (WEBKIT_DISABLE_COMPOSITING_MODE=1), so the
  // two figures share the machine's moment.
  struct Mode {
    const char* name;
    Compositing compositing;
    std::vector<ColdStart> runs{};
    // The median of one figure over the runs.
    double median(double ColdStart::*figure) const {
      std::vector<double> v;
      for (const auto& r : runs) v.push_back(r.*figure);
      return percentile(v, 0.5);
    }
  };
  std::array<Mode, 2> modes{Mode{.name = "compositing on", .compositing = Compositing::On},
                            Mode{.name = "compositing off", .compositing = Compositing::Off}};
  for (int i = 0; i < starts; ++i) {
    for (auto& m : modes) {
      Harness h(true, {}, m.compositing);
      m.runs.push_back(cold_start(h));
      if (i + 1 == starts && m.compositing == Compositing::On) {
        std::printf("memory, compositing on:\n");
        memory_and_panes(h, panes);
      }
      h.stop_app();
    }
  }
  std::printf("cold start, median of %d (load average %s)\n", starts, load_average().c_str());
  for (const auto& m : modes) {
    const bool composited = std::any_of(m.runs.begin(), m.runs.end(), [](const ColdStart& r) { return r.composited; });
    std::printf(" %s (web process compositing: %s)\n", m.name, composited ? "yes" : "no");
    std::printf("  %-66s %8.1f ms\n", "ours: new session to the restored pane's first prompt drawn",
                m.median(&ColdStart::ours));
    std::printf("  %-66s %8.1f ms\n", "  on the way: the page's navigation began", m.median(&ColdStart::navigation));
    std::printf("  %-66s %8.1f ms\n", "              the page's scripts had run (DOMContentLoaded)",
                m.median(&ColdStart::scripts));
    std::printf("  %-66s %8.1f ms\n", "              the page's first contentful paint", m.median(&ColdStart::painted));
    std::printf("  %-66s %8.1f ms\n", "peer: bare WebKitGTK view, the same page from file://, to load",
                m.median(&ColdStart::peer));
    std::printf("  per run (ours / peer ms):");
    for (const auto& r : m.runs) std::printf(" %.0f/%.0f", r.ours, r.peer);
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = argc > 1 ? std::atoi(argv[1]) : 3;
  int panes = argc > 2 ? std::atoi(argv[2]) : 16;
  if (starts < 1 || panes < 1) {
    std::fprintf(stderr, "usage: bench_page_start [cold starts] [panes]\n");
    return 2;
  }
  try {
    return run(starts, panes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_page_start: %s\n", e.what());
    return 1;
  }
}
