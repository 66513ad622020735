// Terminal sessions in the real application: corvel-standalone under Xvfb, driven by
// WebKitWebDriver (the end-to-end harness), with sessions spawned from inside the page through
// plugin:corvel|terminal_spawn and going the daemon road (corveld beside the executable).
//
//   start to first prompt   from the WebDriver new-session request (the application is
//                           launched by it) until the page holds the first pty_data of a shell
//                           it spawned once the page was ready; median of cold starts, each in
//                           fresh folders with no daemon running. Beside it, from the same runs,
//                           start to the page's corvel:page-ready emission (read from the
//                           application's trace as it is written), so the terminal's share shows.
//   output throughput       `cat` of a 64 MiB file of printable text in a session spawned from
//                           the page; the page listener counts the pty_data bytes it is given up
//                           to an end marker. MB/s delivered to the listener, with the resident
//                           memory of the application and of its WebKit web process sampled from
//                           /proc every 100 ms. The peer in the same run: a raw PTY read loop
//                           over the same `cat` (no daemon, no bridge, no page), the limit.
//
// Every process is ended on the way out (the harness ends its folder's processes).
//   bench_shell_terminal [cold starts (5)] [MiB to cat (64)] [lines of seq (2000000)]

#include "harness.hpp"

#include "../support/proc_stats.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvel::e2e::Compositing;
using corvel::e2e::Harness;
using corvel::e2e::json;
using corvel::e2e::read_text;
namespace fs = std::filesystem;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// Notes the wall-clock time at which `marker` first shows in `log` (the file grows while the
// application writes its trace). Polls every millisecond.
class LogWatch {
 public:
  LogWatch(fs::path log, std::string marker) : log_(std::move(log)), marker_(std::move(marker)) {
    thread_ = std::thread([this] { run(); });
  }
  ~LogWatch() {
    stop_ = true;
    thread_.join();
  }
  std::optional<double> seen_at() const {
    double t = at_.load();
    return t > 0 ? std::optional<double>(t) : std::nullopt;
  }

 private:
  void run() {
    std::string text;
    std::uintmax_t off = 0;
    while (!stop_) {
      std::ifstream in(log_, std::ios::binary);
      if (in) {
        in.seekg(static_cast<std::streamoff>(off));
        std::string more((std::istreambuf_iterator<char>(in)), {});
        off += more.size();
        text += more;
        if (text.find(marker_) != std::string::npos) {
          at_ = wall_ms();
          return;
        }
        // Keep only what a marker split across two reads needs.
        if (text.size() > marker_.size()) text.erase(0, text.size() - marker_.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  fs::path log_;
  std::string marker_;
  std::atomic<double> at_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Spawns a shell at page level, waits for its first pty_data (from the listener or from the
// events buffered before the subscription) and ends it. Times are epoch milliseconds in the page.
constexpr const char* kFirstPrompt = R"JS(
const [home, shell, done] = arguments; const b = window.__CORVEL__;
const now = () => performance.timeOrigin + performance.now();
(async () => {
  const tCall = now();
  let tFirst = 0;
  const take = (ev) => { if (!tFirst && ev.type === 'pty_data' && ev.bytes.length > 0) tFirst = now(); };
  const id = await b.invoke('plugin:corvel|terminal_spawn', {opts: {cwd: home, rows: 24, cols: 80, shell,
    env: [], transcript_dir: home + '/.corvel/transcripts'}});
  const tSpawned = now();
  await b.listen('corvel:session-' + id, (e) => take(e.payload.event));
  for (const ev of await b.invoke('plugin:corvel|terminal_subscribe_events', {id})) take(ev);
  while (!tFirst && now() - tCall < 20000) await new Promise((res) => setTimeout(res, 1));
  await b.invoke('plugin:corvel|terminal_kill', {id});
  return tFirst ? {tCall, tSpawned, tFirst} : {err: 'no pty_data within 20 s'};
})().then(done, (e) => done({err: String(e)}));
)JS";

struct StartRun {
  double to_ready = -1;         // new session -> page emitted corvel:page-ready
  double to_prompt = -1;        // new session -> first pty_data in the page
  double ready_to_call = -1;    // page-ready -> the spawn call in the page (the harness's polling)
  double call_to_prompt = -1;   // spawn call -> first pty_data, measured in the page
  double call_to_spawned = -1;  // spawn call -> terminal_spawn answered
};

StartRun cold_start(const std::string& shell, Compositing compositing) {
  Harness h(true, {}, compositing);
  LogWatch ready(h.app_log(), "page emitted corvel:page-ready");
  double t0 = wall_ms();
  h.start_app();
  json r = h.execute_async(kFirstPrompt, json::array({(h.root() / "home").string(), shell}));
  if (!r.is_object() || r.contains("err")) throw std::runtime_error("first prompt: " + r.dump());
  StartRun s;
  s.to_prompt = r["tFirst"].get<double>() - t0;
  s.call_to_prompt = r["tFirst"].get<double>() - r["tCall"].get<double>();
  s.call_to_spawned = r["tSpawned"].get<double>() - r["tCall"].get<double>();
  if (auto at = ready.seen_at()) {
    s.to_ready = *at - t0;
    s.ready_to_call = r["tCall"].get<double>() - *at;
  }
  h.stop_app();
  return s;
}

// Printable text without '@', in lines of 40 to 119 characters, so that the end marker
// ("@@DONE@@") cannot occur in it.
// Answers the number of line breaks (each reaches the page as CR LF).
std::size_t write_text_file(const fs::path& p, std::size_t bytes) {
  std::size_t lines = 0;
  std::mt19937_64 rng(42);
  std::string buf;
  buf.reserve(bytes);
  while (buf.size() < bytes) {
    std::uint64_t r = rng();
    std::size_t line = 40 + r % 80;
    for (std::size_t i = 0; i < line && buf.size() < bytes - 1; ++i) {
      if (i % 8 == 0) r = rng();
      char c = static_cast<char>(0x20 + (r & 0xff) % 95);
      r >>= 8;
      buf.push_back(c == '@' ? '#' : c);
    }
    buf.push_back('\n');
    ++lines;
  }
  std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
  return lines;
}

long rss_kib(pid_t pid) {
  return corvel::bench::status_kib(pid);
}

// The application's WebKit web process: its child by that name.
std::optional<pid_t> web_process_of(pid_t app) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    if (corvel::bench::parent_pid(std::stoi(name)) == app &&
        read_text(e.path() / "comm").starts_with("WebKitWebProces"))
      return std::stoi(name);
  }
  return std::nullopt;
}

// The session daemon: started by the application, it leaves its process group, so it is found
// by the temporary folder in its environment.
std::optional<pid_t> daemon_under(const fs::path& root) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    if (!read_text(e.path() / "comm").starts_with("corveld")) continue;
    if (read_text(e.path() / "environ").find(root.string()) != std::string::npos) return std::stoi(name);
  }
  return std::nullopt;
}

struct Peak {
  std::atomic<long> app{0}, web{0}, daemon{0};
};

class Sampler {
 public:
  Sampler(pid_t app, pid_t web, pid_t daemon) : app_(app), web_(web), daemon_(daemon) {
    thread_ = std::thread([this] {
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      sample();
    });
  }
  ~Sampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Peak peak;

 private:
  void sample() {
    peak.app = std::max(peak.app.load(), rss_kib(app_));
    peak.web = std::max(peak.web.load(), rss_kib(web_));
    if (daemon_ > 0) peak.daemon = std::max(peak.daemon.load(), rss_kib(daemon_));
  }
  pid_t app_, web_, daemon_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The page side of the throughput run: the session is spawned and subscribed first (one call),
// then the command is written and the listener counts bytes up to the marker (a second call).
constexpr const char* kSpawnForCat = R"JS(
const [home, shell, done] = arguments; const b = window.__CORVEL__;
(async () => {
  const st = window.__catBench = {bytes: 0, events: 0, counting: false, tail: '', t0: 0, t1: 0, maxEvent: 0, gotMarker: null, types: {}};
  const take = (ev) => {
    if (st.counting) st.types[ev.type] = (st.types[ev.type] || 0) + 1;
    if (ev.type !== 'pty_data') return;
    const bytes = ev.bytes;
    if (!st.counting) return;
    st.bytes += bytes.length; st.events++;
    if (bytes.length > st.maxEvent) st.maxEvent = bytes.length;
    if (bytes.indexOf(64) < 0 && st.tail.indexOf('@') < 0) return;
    const from = Math.max(0, bytes.length - 64);
    const text = st.tail + String.fromCharCode.apply(null, bytes.slice(from));
    if (text.includes('@@DONE@@')) { st.t1 = performance.now(); if (st.gotMarker) st.gotMarker(); }
    st.tail = text.slice(-16);
  };
  const id = await b.invoke('plugin:corvel|terminal_spawn', {opts: {cwd: home, rows: 24, cols: 80, shell,
    env: [], transcript_dir: home + '/.corvel/transcripts'}});
  st.id = id;
  await b.listen('corvel:session-' + id, (e) => take(e.payload.event));
  for (const ev of await b.invoke('plugin:corvel|terminal_subscribe_events', {id})) take(ev);
  return {id};
})().then(done, (e) => done({err: String(e)}));
)JS";

constexpr const char* kCat = R"JS(
const [file, done] = arguments; const b = window.__CORVEL__; const st = window.__catBench;
(async () => {
  const line = Array.from(new TextEncoder().encode("stty -echo; cat '" + file + "'; printf '\\100\\100DONE\\100\\100\\n'\n"));
  const marker = new Promise((res) => { st.gotMarker = res; });
  st.counting = true; st.t0 = performance.now();
  await b.invoke('plugin:corvel|terminal_write', {id: st.id, bytes: line});
  await Promise.race([marker, new Promise((res) => setTimeout(res, 240000))]);
  if (!st.t1) return {err: 'no end marker after ' + st.bytes + ' bytes'};
  await b.invoke('plugin:corvel|terminal_kill', {id: st.id});
  return {bytes: st.bytes, events: st.events, ms: st.t1 - st.t0, maxEvent: st.maxEvent, types: st.types};
})().then(done, (e) => done({err: String(e)}));
)JS";

// A listener that holds the page for `pause` ms at the first output of the command, as a page
// that a hidden window throttles or a long task blocks would; it counts line feeds and the
// bytes that output_skipped events report, up to the end marker.
constexpr const char* kPausedSeq = R"JS(
const [home, lines, pause, done] = arguments; const b = window.__CORVEL__;
(async () => {
  const st = {lines: 0, skipped: 0, skipEvents: 0, counting: false, paused: false, tail: '', t0: 0, t1: 0};
  let gotMarker = null;
  const marker = new Promise((res) => { gotMarker = res; });
  const take = (ev) => {
    if (!st.counting) return;
    if (ev.type === 'output_skipped') { st.skipped += ev.bytes; st.skipEvents++; return; }
    if (ev.type !== 'pty_data' || st.t1) return;
    if (!st.paused) {
      st.paused = true;
      const until = performance.now() + pause;
      while (performance.now() < until) {}
    }
    const bytes = ev.bytes;
    const text = st.tail + String.fromCharCode.apply(null, bytes.slice(Math.max(0, bytes.length - 64)));
    const at = text.indexOf('@@DONE@@');
    if (at >= 0) {
      // The marker's own line feed and anything after it are not seq's.
      for (let i = 0; i < bytes.length; i++) if (bytes[i] === 10) st.lines++;
      st.lines -= (text.slice(at).match(/\n/g) || []).length;
      st.t1 = performance.now(); gotMarker();
      return;
    }
    for (let i = 0; i < bytes.length; i++) if (bytes[i] === 10) st.lines++;
    st.tail = text.slice(-16);
  };
  const id = await b.invoke('plugin:corvel|terminal_spawn', {opts: {cwd: home, rows: 24, cols: 80, shell: '/bin/dash',
    env: [], transcript_dir: home + '/.corvel/transcripts'}});
  await b.listen('corvel:session-' + id, (e) => take(e.payload.event));
  await b.invoke('plugin:corvel|terminal_subscribe_events', {id});
  await b.invoke('plugin:corvel|terminal_write', {id, bytes: Array.from(new TextEncoder().encode('stty -echo\n'))});
  await new Promise((res) => setTimeout(res, 500));
  st.counting = true; st.t0 = performance.now();
  const line = "seq 1 " + lines + "; printf '\\100\\100DONE\\100\\100\\n'\n";
  await b.invoke('plugin:corvel|terminal_write', {id, bytes: Array.from(new TextEncoder().encode(line))});
  await Promise.race([marker, new Promise((res) => setTimeout(res, 240000))]);
  await b.invoke('plugin:corvel|terminal_kill', {id});
  if (!st.t1) return {err: 'no end marker after ' + st.lines + ' lines'};
  return {lines: st.lines, skipped: st.skipped, skipEvents: st.skipEvents, ms: st.t1 - st.t0};
})().then(done, (e) => done({err: String(e)}));
)JS";

// The limit: /bin/cat FILE on a raw PTY, read in 64 KiB blocks until the slave side closes.
struct RawRun {
  std::size_t bytes = 0;
  double ms = 0;
};

RawRun raw_pty_cat(const fs::path& file) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("posix_openpt failed");
  std::string slave_name = ptsname(master);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0) _exit(126);
    ioctl(slave, TIOCSCTTY, 0);
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  RawRun r;
  std::vector<char> buf(65536);
  while (true) {
    ssize_t n = read(master, buf.data(), buf.size());
    if (n > 0) {
      r.bytes += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the last slave descriptor is closed
    }
  }
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  close(master);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return r;
}

int run_mode(Compositing compositing, int starts, std::size_t mib, long seq_lines) {
  std::string load = read_text("/proc/loadavg");
  std::printf("== compositing %s (load average %s)\n",
              compositing == Compositing::On ? "on, as the product runs" : "off",
              load.substr(0, load.find(' ')).c_str());

  std::vector<StartRun> runs;
  for (int i = 0; i < starts; ++i) runs.push_back(cold_start("/bin/bash", compositing));
  auto med = [&](double StartRun::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    return median(v);
  };
  std::printf(
      "start to first prompt, /bin/bash, median of %d cold starts (each in fresh folders, daemon not running)\n",
      starts);
  std::printf("  %-62s %8.1f ms\n", "start to first pty_data in the page (spawned at page-ready)",
              med(&StartRun::to_prompt));
  std::printf("  %-62s %8.1f ms\n", "start to page-ready (page emitted corvel:page-ready)", med(&StartRun::to_ready));
  std::printf("  %-62s %8.1f ms\n", "  page-ready to the spawn call (harness polling + WebDriver)",
              med(&StartRun::ready_to_call));
  std::printf("  %-62s %8.1f ms\n", "  spawn call to first pty_data (in the page; daemon start)",
              med(&StartRun::call_to_prompt));
  std::printf("  %-62s %8.1f ms\n", "    of which terminal_spawn answered", med(&StartRun::call_to_spawned));
  std::printf("  per run (start->prompt / start->ready / spawn->prompt ms):");
  for (const auto& r : runs) std::printf(" %.0f/%.0f/%.0f", r.to_prompt, r.to_ready, r.call_to_prompt);
  std::printf("\n");
  std::fflush(stdout);

  Harness h(true, {}, compositing);
  h.start_app();
  h.command("POST", "/timeouts", {{"script", 300000}});
  fs::path home = h.root() / "home";
  fs::path file = home / "cat-bench.txt";
  std::size_t lines = write_text_file(file, mib << 20);
  json r = h.execute_async(kSpawnForCat, json::array({home.string(), "/bin/dash"}));
  if (!r.is_object() || r.contains("err")) throw std::runtime_error("spawn: " + r.dump());
  // Let the prompt arrive and the processes settle before the baseline is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto app = h.app_pid();
  if (!app) throw std::runtime_error("no application process");
  auto web = web_process_of(*app);
  if (!web) throw std::runtime_error("no WebKit web process under the application");
  pid_t daemon = daemon_under(h.root()).value_or(-1);
  long base_app = rss_kib(*app), base_web = rss_kib(*web), base_daemon = daemon > 0 ? rss_kib(daemon) : 0;
  Sampler sampler(*app, *web, daemon);
  json c = h.execute_async(kCat, json::array({file.string()}));
  sampler.stop();
  if (!c.is_object() || c.contains("err")) throw std::runtime_error("cat: " + c.dump());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long after_app = rss_kib(*app), after_web = rss_kib(*web);

  // The peer is short and the machine is shared: the median of three.
  std::vector<RawRun> raws;
  for (int i = 0; i < 3; ++i) raws.push_back(raw_pty_cat(file));
  std::sort(raws.begin(), raws.end(), [](const RawRun& a, const RawRun& b) { return a.ms < b.ms; });
  RawRun raw = raws[1];
  double bytes = c["bytes"].get<double>();
  double ms = c["ms"].get<double>();
  std::printf("output throughput: cat of a %zu MiB text file (%zu bytes), dash, daemon road\n", mib, mib << 20);
  std::printf("  %-62s %8.1f MB/s  (%.0f bytes in %.0f ms, %.0f events, largest %.0f bytes)\n",
              "ours: pty_data bytes delivered to the page listener", bytes / 1e3 / ms, bytes, ms,
              c["events"].get<double>(), c["maxEvent"].get<double>());
  std::printf("  %-62s %8.1f MB/s  (%zu bytes in %.0f ms)\n", "peer: raw PTY read loop over the same cat (median of 3)",
              static_cast<double>(raw.bytes) / 1e3 / raw.ms, raw.bytes, raw.ms);
  // The session's terminal is cooked: each line break reaches the page as CR LF.
  double expected = static_cast<double>((mib << 20) + lines);
  std::printf("  pty_data bytes at the page: %.1f%% of the %.0f the cat writes through a cooked terminal%s\n",
              100.0 * bytes / expected, expected,
              bytes + 1 < expected ? "  <-- OUTPUT LOST on the way to the page" : "");
  std::printf("  events seen by the page listener, by type: %s\n", c["types"].dump().c_str());
  std::printf("  memory, RSS sampled every 100 ms:   before      peak     2 s after\n");
  std::printf("    corvel-standalone               %7.1f  %8.1f  %8.1f MiB\n", base_app / 1024.0,
              sampler.peak.app / 1024.0, after_app / 1024.0);
  std::printf("    WebKit web process              %7.1f  %8.1f  %8.1f MiB\n", base_web / 1024.0,
              sampler.peak.web / 1024.0, after_web / 1024.0);
  if (daemon > 0)
    std::printf("    corveld                         %7.1f  %8.1f  %8.1f MiB\n", base_daemon / 1024.0,
                sampler.peak.daemon / 1024.0, rss_kib(daemon) / 1024.0);
  std::fflush(stdout);

  json p = h.execute_async(kPausedSeq, json::array({home.string(), seq_lines, 10000}));
  if (!p.is_object() || p.contains("err")) throw std::runtime_error("paused listener: " + p.dump());
  std::printf("paused listener: seq 1 %ld, dash, daemon road, the page held for 10 s at the first line\n", seq_lines);
  std::printf("  %-62s %8.0f  (in %.0f ms)\n", "ours: lines given to the listener", p["lines"].get<double>(),
              p["ms"].get<double>());
  std::printf("  %-62s %8.0f  (%.0f events)\n", "ours: bytes reported skipped (output_skipped)",
              p["skipped"].get<double>(), p["skipEvents"].get<double>());
  std::printf("  %-62s %8ld\n", "peer: lines seq wrote", seq_lines);
  if (p["lines"].get<long>() < seq_lines && p["skipped"].get<double>() == 0)
    std::printf("  <-- %ld LINES LOST with no output_skipped event\n", seq_lines - p["lines"].get<long>());
  h.stop_app();
  return 0;
}

// The product's web view composites (through Mesa's software GL under Xvfb); the same figures
// follow with WEBKIT_DISABLE_COMPOSITING_MODE=1.
int run(int starts, std::size_t mib, long seq_lines) {
  // The application's trace carries the moment the page announces itself ready.
  setenv("CORVEL_SHELL_TRACE", "1", 1);
  std::string load = read_text("/proc/loadavg");
  std::printf("terminal sessions in corvel-standalone (load average %s)\n", load.substr(0, load.find(' ')).c_str());
  for (Compositing c : {Compositing::On, Compositing::Off}) {
    if (int r = run_mode(c, starts, mib, seq_lines); r != 0) return r;
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = argc > 1 ? std::atoi(argv[1]) : 5;
  long mib = argc > 2 ? std::atol(argv[2]) : 64;
  long seq_lines = argc > 3 ? std::atol(argv[3]) : 2000000;
  if (starts < 1 || mib < 1 || seq_lines < 1) {
    std::fprintf(stderr, "usage: bench_shell_terminal [cold starts] [MiB to cat] [lines of seq]\n");
    return 2;
  }
  // Caught here so that the harness's destructor ends Xvfb, the driver, the application and the
  // daemon.
  try {
    return run(starts, static_cast<std::size_t>(mib), seq_lines);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_shell_terminal: %s\n", e.what());
    return 1;
  }
}
