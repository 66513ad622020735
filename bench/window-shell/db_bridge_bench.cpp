// Database commands through the real bridge: the real corvel-standalone under Xvfb, driven
// by WebKitWebDriver (the end-to-end harness), with every call made from inside the page
// through window.__CORVEL__.invoke and timed there with performance.now().
//
//   round trip   db_app_state_set then db_app_state_get of the value just written, in
//                sequence; p50 / p99 / mean of the pair
//   write rate   db_app_state_set with a fixed number of calls in flight for a fixed time
//
// Beside each figure, as the peer from the same run, the same pattern with commands that do
// no database work: scrollback_load of a pane that has no file (served inline by the
// dispatcher, no task) and the shell's own plugin:app|version. The difference is what the
// database and its task cost over the bridge itself.
//
// The data folder is the harness's temporary one; every process is ended on the way out.
//   bench_shell_db_bridge [round trips (1000)] [write seconds (2)] [in flight (16)]

#include "harness.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using corvel::e2e::Compositing;
using corvel::e2e::Harness;
using corvel::e2e::json;
namespace fs = std::filesystem;

// The page side of both measurements. `call(i)` gives the [command, args] of the i-th call of
// a step; a step is one or two calls made one after the other.
constexpr const char* kSteps = R"JS(
const steps = {
  db: (i, tag) => [
    ['db_app_state_set', {key: 'bench:rt:' + tag, value: 'v' + i, updatedAt: i}],
    ['db_app_state_get', {key: 'bench:rt:' + tag}, 'v' + i],
  ],
  scrollback: (i) => [
    ['scrollback_load', {paneId: 'bench-missing-pane'}, null],
    ['scrollback_load', {paneId: 'bench-missing-pane'}, null],
  ],
  version: (i) => [
    ['plugin:app|version', {}],
    ['plugin:app|version', {}],
  ],
  db_write: (i, tag) => [['db_app_state_set', {key: 'bench:w:' + tag, value: 'w' + i, updatedAt: i}]],
  scrollback_one: (i) => [['scrollback_load', {paneId: 'bench-missing-pane'}, null]],
  version_one: (i) => [['plugin:app|version', {}]],
};
async function runStep(kind, i, tag) {
  for (const [cmd, args, want] of steps[kind](i, tag)) {
    const got = await window.__CORVEL__.invoke(cmd, args);
    if (want !== undefined && got !== want)
      throw new Error(cmd + ' replied ' + JSON.stringify(got) + ', expected ' + JSON.stringify(want));
  }
}
)JS";

// Sequential steps; answers the duration of each in milliseconds.
json round_trips(Harness& h, const std::string& kind, int n, const std::string& tag) {
  return h.execute_async(std::string(kSteps) + R"JS(
const [kind, n, tag, done] = arguments;
(async () => {
  const times = new Array(n);
  for (let i = 0; i < n; ++i) {
    const t0 = performance.now();
    await runStep(kind, i + 1, tag);
    times[i] = performance.now() - t0;
  }
  return {times};
})().then(done, e => done({err: String(e)}));
)JS",
                         json::array({kind, n, tag}));
}

// `inflight` callers, each making one step after the other until `seconds` have passed.
json rate(Harness& h, const std::string& kind, double seconds, int inflight, int slice) {
  return h.execute_async(std::string(kSteps) + R"JS(
const [kind, seconds, inflight, slice, done] = arguments;
(async () => {
  let calls = 0;
  const t0 = performance.now();
  const end = t0 + seconds * 1000;
  const worker = async (w) => {
    for (let i = 1; performance.now() < end; ++i) {
      await runStep(kind, i, slice + ':' + w);
      ++calls;
    }
  };
  await Promise.all(Array.from({length: inflight}, (_, w) => worker(w)));
  return {calls, ms: performance.now() - t0};
})().then(done, e => done({err: String(e)}));
)JS",
                         json::array({kind, seconds, inflight, slice}));
}

struct Stats {
  double p50, p99, mean, tick;
};

Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double t : v) sum += t;
  // The page's clock is coarsened; its smallest step shows how far to trust the percentiles.
  double tick = 0;
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] - v[i - 1] > 1e-6 && (tick == 0 || v[i] - v[i - 1] < tick)) tick = v[i] - v[i - 1];
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  return {at(0.50), at(0.99), sum / static_cast<double>(v.size()), tick};
}

std::vector<double> times_of(const json& reply) {
  if (!reply.is_object() || !reply.contains("times")) throw std::runtime_error("page reported: " + reply.dump());
  return reply["times"].get<std::vector<double>>();
}

// Adds one slice's calls and milliseconds to `total`.
void add_rate(const json& reply, std::pair<double, double>& total) {
  if (!reply.is_object() || !reply.contains("calls")) throw std::runtime_error("page reported: " + reply.dump());
  total.first += reply["calls"].get<double>();
  total.second += reply["ms"].get<double>();
}

int run_mode(Compositing compositing, int n, double seconds, int inflight) {
  Harness h(true, {}, compositing);
  h.start_app();
  std::printf("== compositing %s\n", compositing == Compositing::On ? "on, as the product runs" : "off");
  // The loops run longer than WebDriver's default script limit allows on a slow machine.
  h.command("POST", "/timeouts", {{"script", 300000}});

  // Warm-up (and a check that the commands answer what they should) before anything counts.
  for (const char* kind : {"db", "scrollback", "version"}) times_of(round_trips(h, kind, 50, "warm"));

  struct Row {
    const char* label;
    const char* kind;
  };
  const Row rows[] = {
      {"ours: db_app_state_set + db_app_state_get", "db"},
      {"peer: 2 x scrollback_load, missing pane (inline)", "scrollback"},
      {"peer: 2 x plugin:app|version (shell plugin)", "version"},
  };
  // The figures move with the machine's load; say what it was.
  std::string load = corvel::e2e::read_text("/proc/loadavg");
  std::printf("round trip through the page bridge, %d in sequence, performance.now() in the page (load average %s)\n",
              n, load.substr(0, load.find(' ')).c_str());
  std::printf("  %-52s %9s %9s %9s\n", "", "p50 ms", "p99 ms", "mean ms");
  // The kinds take turns in blocks, so that a change in the machine's load falls on all of them.
  constexpr int kBlocks = 10;
  std::vector<std::vector<double>> times(std::size(rows));
  for (int b = 0; b < kBlocks; ++b) {
    int count = n / kBlocks + (b < n % kBlocks ? 1 : 0);
    if (count == 0) continue;
    for (std::size_t k = 0; k < std::size(rows); ++k) {
      auto t = times_of(round_trips(h, rows[k].kind, count, "run" + std::to_string(b)));
      times[k].insert(times[k].end(), t.begin(), t.end());
    }
  }
  double tick = 0;
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    Stats s = stats_of(times[k]);
    if (s.tick > 0 && (tick == 0 || s.tick < tick)) tick = s.tick;
    std::printf("  %-52s %9.3f %9.3f %9.3f\n", rows[k].label, s.p50, s.p99, s.mean);
  }
  // With a 1 ms clock the percentiles are whole ticks; the mean is not (the clock's phase is
  // independent of the calls, so the rounding averages out).
  std::printf("  (the page clock's smallest observed step: %.3f ms; cross-origin isolated: %s)\n", tick,
              h.execute("return String(window.crossOriginIsolated);").get<std::string>().c_str());

  const Row rate_rows[] = {
      {"ours: db_app_state_set", "db_write"},
      {"peer: scrollback_load, missing pane (inline)", "scrollback_one"},
      {"peer: plugin:app|version (shell plugin)", "version_one"},
  };
  std::printf("call rate, %d in flight for %.1f s\n", inflight, seconds);
  // Taking turns again: each kind gets its time in four slices.
  constexpr int kSlices = 4;
  std::vector<std::pair<double, double>> totals(std::size(rate_rows));
  for (int sl = 0; sl < kSlices; ++sl)
    for (std::size_t k = 0; k < std::size(rate_rows); ++k)
      add_rate(rate(h, rate_rows[k].kind, seconds / kSlices, inflight, sl), totals[k]);
  for (std::size_t k = 0; k < std::size(rate_rows); ++k)
    std::printf("  %-52s %9.0f calls/s\n", rate_rows[k].label, totals[k].first * 1000.0 / totals[k].second);
  h.stop_app();
  // The figures are only worth something if the writes went to the temporary data folder.
  if (!fs::exists(h.data_dir() / "corvel.db")) {
    std::fprintf(stderr, "no database file under %s\n", h.data_dir().c_str());
    return 1;
  }
  return 0;
}

// The product's web view composites (through Mesa's software GL under Xvfb); the same figures
// follow with WEBKIT_DISABLE_COMPOSITING_MODE=1.
int run(int n, double seconds, int inflight) {
  for (Compositing c : {Compositing::On, Compositing::Off}) {
    if (int r = run_mode(c, n, seconds, inflight); r != 0) return r;
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  int inflight = argc > 3 ? std::atoi(argv[3]) : 16;
  if (n < 1 || seconds <= 0 || inflight < 1) {
    std::fprintf(stderr, "usage: bench_shell_db_bridge [round trips] [write seconds] [in flight]\n");
    return 2;
  }
  // Caught here so that the harness's destructor ends Xvfb, the driver and the application.
  try {
    return run(n, seconds, inflight);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_shell_db_bridge: %s\n", e.what());
    return 1;
  }
}
