// A 5 MiB text file read through the real page bridge: the real corvel-standalone under Xvfb,
// driven by WebKitWebDriver (the end-to-end harness), every call made from inside the page with
// window.__CORVEL__.invoke and timed there with performance.now().
//
//   ours   fs_read_text_file of a 5,242,880-byte text file in a confirmed workspace
//   peer   scrollback_load of a pane file of the same 5,242,880 bytes (written in place: a
//          save keeps 256 KiB, a load replies the whole file), the inline command that moves
//          the most text over the bridge today
//
// Both replies are a JSON string of the same text (ours inside its TextFile record), so the
// difference is what the gate, the confinement and the checks of the read cost.
//   bench_fs_bridge [calls (40)]

#include "harness.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using corvel::e2e::Harness;
using corvel::e2e::json;
namespace fs = std::filesystem;

constexpr std::size_t kSize = 5'242'880;

json timed(Harness& h, const std::string& cmd, const json& args, int n, std::size_t want) {
  return h.execute_async(R"JS(
const [cmd, args, n, want, done] = arguments;
(async () => {
  const times = [];
  for (let i = 0; i < n; ++i) {
    const t0 = performance.now();
    let r;
    try { r = await window.__CORVEL__.invoke(cmd, args); }
    catch (e) { throw new Error(cmd + ' call ' + i + ' after ' + (performance.now() - t0).toFixed(1) + ' ms: ' + e); }
    times.push(performance.now() - t0);
    const text = typeof r === 'string' ? r : r.content;
    if (text.length !== want) throw new Error(cmd + ' replied ' + text.length + ' characters');
  }
  return {times};
})().then(done, e => done({err: String(e)}));
)JS",
                         json::array({cmd, args, n, want}));
}

std::vector<double> times_of(const json& r) {
  if (!r.contains("times")) throw std::runtime_error("page reported: " + r.dump());
  return r["times"].get<std::vector<double>>();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 40;
  Harness h;
  fs::path ws = fs::canonical(h.root()) / "ws";
  fs::create_directories(ws);
  // Text with line breaks, so both replies escape the same characters.
  std::string text;
  text.reserve(kSize);
  while (text.size() < kSize) text += "const value = compute(index, \"text\"); // line of source code\n";
  text.resize(kSize);
  std::ofstream(ws / "big.ts", std::ios::binary) << text;
  // A save keeps only the last 256 KiB, but a load replies whatever the pane file holds: the
  // peer's file is written in place.
  fs::create_directories(h.data_dir() / "scrollback");
  std::ofstream(h.data_dir() / "scrollback" / "bench-pane.bin", std::ios::binary) << text;
  h.start_app();
  h.command("POST", "/timeouts", {{"script", 300000}});

  json row = h.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__CORVEL__.invoke('db_workspace_upsert_from_dialog', {path: arguments[0], name: 'ws'})"
      ".then(v => done(v), e => done({err: String(e)}));",
      json::array({ws.string()}));
  if (!row.contains("id")) throw std::runtime_error("workspace: " + row.dump());

  json read_args = {{"workspaceId", row["id"]}, {"relativePath", "big.ts"}};
  json load_args = {{"paneId", "bench-pane"}};
  times_of(timed(h, "fs_read_text_file", read_args, 3, kSize));  // warm-up
  times_of(timed(h, "scrollback_load", load_args, 3, kSize));
  std::vector<double> ours, peer;
  constexpr int kBlocks = 4;
  for (int b = 0; b < kBlocks; ++b) {
    int count = n / kBlocks + (b < n % kBlocks ? 1 : 0);
    auto o = times_of(timed(h, "fs_read_text_file", read_args, count, kSize));
    auto p = times_of(timed(h, "scrollback_load", load_args, count, kSize));
    ours.insert(ours.end(), o.begin(), o.end());
    peer.insert(peer.end(), p.begin(), p.end());
  }
  auto stats = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double t : v) sum += t;
    return std::vector<double>{v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], sum / v.size()};
  };
  std::string load = corvel::e2e::read_text("/proc/loadavg");
  std::printf("5 MiB text through the page bridge, %d calls each in turns (load average %s)\n", n,
              load.substr(0, load.find(' ')).c_str());
  std::printf("  %-58s %9s %9s %9s\n", "", "p50 ms", "p90 ms", "mean ms");
  auto so = stats(ours), sp = stats(peer);
  std::printf("  %-58s %9.1f %9.1f %9.1f\n", "ours: fs_read_text_file, 5,242,880-byte file", so[0], so[1], so[2]);
  std::printf("  %-58s %9.1f %9.1f %9.1f\n", "peer: scrollback_load, 5,242,880-byte payload", sp[0], sp[1], sp[2]);
  h.stop_app();
  return 0;
}
