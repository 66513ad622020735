// corveld-bench: prints the daemon's figures beside the limits and peers measured in the same
// run. Not a test: it asserts nothing.
//   throughput  `cat` of a 64 MiB file (long lines, in raw mode) and `seq 1 10000000` (short
//               lines through the terminal's LF -> CR LF): daemon session (bytes verified by
//               count and hash) vs a raw PTY read loop vs the same command in a tmux pane of
//               the same size
//   latency     1,000 single keystrokes echoed by `cat` in raw mode: daemon vs raw PTY
//   idle[=N,..] N idle sessions (100 unless given): daemon resident memory per session, CPU
//               over 10 s; each count in a daemon of its own
//   spawn[=N,..] spawn time (p50, p99 of 50 spawns, each session killed after) with N live
//               idle sessions already in the daemon (10, 100 and 1,000 unless given)
#include <corvel/core/json.hpp>
#include <corvel/protocol/frame.hpp>
#include <corvel/protocol/socket.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace corvel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace req = protocol::request;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::uint64_t fnv1a(std::string_view s, std::uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string make_corpus(std::size_t size) {
  std::mt19937_64 rng(42);
  std::string s;
  s.reserve(size);
  while (s.size() < size) {
    std::size_t line = 40 + rng() % 80;
    for (std::size_t i = 0; i < line && s.size() < size; ++i) s.push_back(static_cast<char>(0x20 + rng() % 95));
    if (s.size() < size) s.push_back('\n');
  }
  return s;
}

// A child on a fresh PTY, in raw mode unless `raw` is false (then with the terminal's own
// settings, LF -> CR LF included); returns the master.
int spawn_raw_pty(const std::vector<std::string>& argv, pid_t& pid, bool raw = true) {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ::grantpt(m);
  ::unlockpt(m);
  char name[128];
  ::ptsname_r(m, name, sizeof name);
  int s = ::open(name, O_RDWR | O_NOCTTY);
  termios t;
  ::tcgetattr(s, &t);
  if (raw) {
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
  }
  winsize ws{40, 120, 0, 0};
  ::ioctl(m, TIOCSWINSZ, &ws);
  pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(s, TIOCSCTTY, 0);
    ::dup2(s, 0);
    ::dup2(s, 1);
    ::dup2(s, 2);
    std::vector<char*> a;
    for (auto& x : argv) a.push_back(const_cast<char*>(x.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  ::close(s);
  return m;
}

// What one command prints, and whether it reaches the reader in raw mode.
struct Workload {
  std::vector<std::string> argv;  // argv[0] an absolute path
  bool raw = true;
  const std::string* expect = nullptr;

  std::string command_line() const {
    std::string s;
    for (auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
  }
};

// What `seq 1 n` shows on a terminal that turns LF into CR LF.
std::string seq_output(std::uint64_t n) {
  std::string s;
  s.reserve(n * 10);
  for (std::uint64_t i = 1; i <= n; ++i) {
    s += std::to_string(i);
    s += "\r\n";
  }
  return s;
}

double raw_pty_run(const Workload& w, bool& verified) {
  auto t0 = Clock::now();
  pid_t pid;
  int m = spawn_raw_pty(w.argv, pid, w.raw);
  std::string all;
  all.reserve(w.expect->size());
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(m, buf.data(), buf.size());
    if (n <= 0) break;
    all.append(buf.data(), static_cast<std::size_t>(n));
  }
  double ms = ms_since(t0);
  ::close(m);
  ::waitpid(pid, nullptr, 0);
  verified = all.size() == w.expect->size() && all == *w.expect;
  return ms;
}

double tmux_run(const Workload& w, const std::string& sock) {
  auto run = [&](const std::string& cmd) { return std::system(("tmux -S " + sock + " " + cmd).c_str()); };
  run("new-session -d -x 120 -y 40 'sleep 600'");
  auto t0 = Clock::now();
  run("new-window \"" + w.command_line() + "; tmux -S " + sock + " wait-for -S done\"");
  run("wait-for done");
  double ms = ms_since(t0);
  run("kill-server");
  return ms;
}

class Daemon {
 public:
  explicit Daemon(const fs::path& dir) : sock_((dir / "corveld.sock").string()) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      // CORVEL_DAEMON_BIN measures another build of the daemon with this same driver.
      const char* bin = std::getenv("CORVEL_DAEMON_BIN");
      if (!bin || !*bin) bin = CORVELD_BIN;
      ::execl(bin, bin, "--socket", sock_.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      if (protocol::connect_unix(sock_)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Daemon() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& socket() const { return sock_; }
  pid_t pid() const { return pid_; }

 private:
  std::string sock_;
  pid_t pid_;
};

// Reads its frames as the application's event reader does.
struct Conn {
  protocol::UniqueFd fd;
  protocol::ServerFrameReader frames;
  std::uint64_t next = 1;
  explicit Conn(const std::string& sock) : fd(std::move(*protocol::connect_unix(sock))), frames(fd.get()) {}
  void send(protocol::DaemonRequest r) { (void)protocol::write_frame(fd.get(), protocol::ClientFrame{next++, r}); }
  // Next frame (blocking).
  std::optional<protocol::ServerFrame> next_frame() {
    auto f = frames.next();
    if (!f || !*f) return std::nullopt;
    return std::move(**f);
  }
  protocol::ReplyResult call(protocol::DaemonRequest r) {
    send(std::move(r));
    for (;;) {
      auto f = next_frame();
      if (!f) return std::unexpected(protocol::DaemonError{protocol::DaemonErrorCode::Internal, "eof"});
      if (auto* rep = std::get_if<protocol::server::Reply>(&*f)) return rep->result;
    }
  }
};

core::SpawnOpts opts(const fs::path& dir) {
  core::SpawnOpts o;
  o.cwd = dir.string();
  o.rows = 40;
  o.cols = 120;
  o.shell = "/bin/dash";
  o.transcript_dir = (dir / "t").string();
  return o;
}

std::vector<std::uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// The bytes of a pty_data event; other events leave `out` as it was.
void append_pty(const std::string& json, std::string& out) {
  (void)core::read_daemon_pty_data(json, out);
}

struct DaemonRun {
  double ms = 0;
  bool verified = false;
  double cpu = 0;              // the daemon's user + system seconds over the run
  std::size_t pty_events = 0;  // one per read of the terminal
  std::string threads;         // the daemon's CPU by thread name
  double client_cpu = 0;       // this thread's user + system seconds reading and decoding
};

double thread_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// A /proc stat file's command name and user + system seconds; nullopt when it cannot be read
// (the process or thread has gone).
struct ProcStat {
  std::string name;
  double cpu = 0;
};
std::optional<ProcStat> read_proc_stat(const fs::path& stat) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string f;
  long ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) ut = std::stol(f);
    if (i == 15) st = std::stol(f);
  }
  return ProcStat{line.substr(open + 1, close - open - 1),
                  static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

double cpu_seconds(pid_t pid) {
  auto s = read_proc_stat("/proc/" + std::to_string(pid) + "/stat");
  return s ? s->cpu : 0;
}

// The CPU of every thread of a process, by thread name, sampled every few milliseconds while
// it runs (a thread's figure is its last sample): which stage of the daemon's road the time
// goes to.
class ThreadCpu {
 public:
  explicit ThreadCpu(pid_t pid) : pid_(pid), sampler_([this] { loop(); }) {}
  ~ThreadCpu() { stop(); }
  void stop() {
    if (!sampler_.joinable()) return;
    done_.store(true);
    sampler_.join();
  }
  std::string summary() const {
    std::map<std::string, std::pair<double, int>> by_name;
    for (const auto& [tid, t] : last_) {
      auto& [sec, n] = by_name[t.first];
      sec += t.second;
      ++n;
    }
    std::string out;
    char b[128];
    for (const auto& [name, v] : by_name) {
      if (v.first < 0.005) continue;
      std::snprintf(b, sizeof b, "%s%s %.2f s (%d)", out.empty() ? "" : ", ", name.c_str(), v.first, v.second);
      out += b;
    }
    return out;
  }

 private:
  void loop() {
    while (!done_.load()) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
        auto stat = read_proc_stat(e.path() / "stat");
        if (!stat) continue;
        auto tid = std::stol(e.path().filename().string());
        if (!first_.contains(tid)) first_[tid] = stat->cpu;
        last_[tid] = {stat->name, stat->cpu - first_[tid]};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  pid_t pid_;
  std::atomic<bool> done_{false};
  std::map<long, std::pair<std::string, double>> last_;
  std::map<long, double> first_;
  std::thread sampler_;
};

DaemonRun daemon_run(const fs::path& dir, const Workload& w) {
  DaemonRun r;
  Daemon d(dir);
  Conn c(d.socket());
  auto id = std::get<protocol::reply::Spawn>(*c.call(req::Spawn{opts(dir)})).session_id;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the prompt settle
  const double cpu0 = cpu_seconds(d.pid());
  const double client0 = thread_cpu_seconds();
  ThreadCpu by_thread(d.pid());
  auto t0 = Clock::now();
  // printf's escape keeps the marker out of the echoed command line.
  c.send(req::Write{
      id, bytes(std::string(w.raw ? "stty raw -echo; " : "") + "printf '\\123TART'; exec " + w.command_line() + "\n")});
  std::string all;
  all.reserve(w.expect->size() + 4096);
  for (;;) {
    auto f = c.next_frame();
    if (!f) break;
    auto* e = std::get_if<protocol::server::Event>(&*f);
    if (!e) continue;
    if (e->event.json.compare(0, 16, "{\"type\":\"exited\"") == 0) break;
    if (core::read_daemon_pty_data(e->event.json, all)) ++r.pty_events;
  }
  r.ms = ms_since(t0);
  r.cpu = cpu_seconds(d.pid()) - cpu0;
  r.client_cpu = thread_cpu_seconds() - client0;
  by_thread.stop();
  r.threads = by_thread.summary();
  auto start = all.find("START");
  std::string_view payload = start == std::string::npos ? "" : std::string_view(all).substr(start + 5);
  r.verified = payload.size() == w.expect->size() && fnv1a(payload) == fnv1a(*w.expect);
  return r;
}

std::pair<double, double> percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

std::vector<double> raw_latency(int n) {
  pid_t pid;
  int m = spawn_raw_pty({"/bin/cat"}, pid);
  std::vector<double> out;
  char b;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    ::write(m, "x", 1);
    ::read(m, &b, 1);
    out.push_back(ms_since(t0));
  }
  ::close(m);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return out;
}

std::vector<double> daemon_latency(const fs::path& dir, int n) {
  Daemon d(dir);
  Conn c(d.socket());
  auto id = std::get<protocol::reply::Spawn>(*c.call(req::Spawn{opts(dir)})).session_id;
  c.send(req::Write{id, bytes("stty raw -echo; printf '\\122EADY'; exec cat\n")});
  std::string seen;
  while (seen.find("READY") == std::string::npos) {
    auto f = c.next_frame();
    if (auto* e = f ? std::get_if<protocol::server::Event>(&*f) : nullptr) append_pty(e->event.json, seen);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    c.send(req::Write{id, {'x'}});
    for (;;) {
      auto f = c.next_frame();
      if (!f) return out;
      auto* e = std::get_if<protocol::server::Event>(&*f);
      if (!e) continue;
      std::string got;
      append_pty(e->event.json, got);
      if (got.find('x') != std::string::npos) break;
    }
    out.push_back(ms_since(t0));
  }
  return out;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

// corveld-bench [MiB] [throughput|latency|idle[=N,..]|spawn[=N,..] ...]: every part unless
// some are named; "cat" or "seq" alone runs one case of the throughput part.
int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 64;
  auto want = [&](std::string_view part) {
    if (argc <= 2) return true;
    for (int i = 2; i < argc; ++i) {
      std::string_view a = argv[i];
      if (a == part || (a.starts_with(part) && a.size() > part.size() && a[part.size()] == '=')) return true;
    }
    return false;
  };
  // The counts after "part=", or `fallback`.
  auto counts = [&](std::string_view part, std::vector<int> fallback) {
    for (int i = 2; i < argc; ++i) {
      std::string_view a = argv[i];
      if (!a.starts_with(part) || a.size() <= part.size() || a[part.size()] != '=') continue;
      std::vector<int> out;
      std::istringstream in(std::string(a.substr(part.size() + 1)));
      for (std::string n; std::getline(in, n, ',');) out.push_back(std::stoi(n));
      return out;
    }
    return fallback;
  };
  // A thousand sessions hold a few thousand descriptors in the daemon, which inherits this.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  fs::path dir = fs::temp_directory_path() / ("corveld-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string file = (dir / "corpus.txt").string();
  std::string corpus = make_corpus(mib << 20);
  std::ofstream(file, std::ios::binary) << corpus;

  if (want("throughput") || want("cat") || want("seq")) {
    const std::string seq = seq_output(10'000'000);
    const Workload cases[] = {{{"/bin/cat", file}, true, &corpus}, {{"/usr/bin/seq", "1", "10000000"}, false, &seq}};
    const char* titles[] = {"long lines: cat of %zu MiB in raw mode\n",
                            "short lines: seq 1 10000000 (%zu MiB with CR LF)\n"};
    const bool run_case[] = {want("throughput") || want("cat"), want("throughput") || want("seq")};
    for (int i = 0; i < 2; ++i) {
      if (!run_case[i]) continue;
      const Workload& w = cases[i];
      std::printf(titles[i], w.expect->size() >> 20);
      bool raw_ok = false, ok = false;
      double raw = raw_pty_run(w, raw_ok);
      DaemonRun d = daemon_run(dir, w);
      const double ours = d.ms;
      ok = d.verified;
      double tmux = tmux_run(w, (dir / "tmux.sock").string());
      auto mbps = [&](double ms) { return static_cast<double>(w.expect->size()) / 1e6 / (ms / 1000); };
      std::printf("  raw pty   %8.0f ms  %7.1f MB/s  (bytes %s)\n", raw, mbps(raw), raw_ok ? "verified" : "MISMATCH");
      std::printf("  corveld   %8.0f ms  %7.1f MB/s  (%.2fx raw, bytes %s)\n", ours, mbps(ours), ours / raw,
                  ok ? "verified" : "MISMATCH");
      std::printf("  tmux      %8.0f ms  %7.1f MB/s  (corveld is %.2fx tmux's speed)\n", tmux, mbps(tmux), tmux / ours);
      const double mib_out = static_cast<double>(w.expect->size()) / (1 << 20);
      std::printf("  corveld cpu %.2f s = %.1f ms/MiB; %zu output events of %.0f bytes on average\n", d.cpu,
                  d.cpu * 1000 / mib_out, d.pty_events,
                  static_cast<double>(w.expect->size()) / static_cast<double>(std::max<std::size_t>(d.pty_events, 1)));
      std::printf("  client cpu %.2f s reading and decoding the events\n", d.client_cpu);
      std::printf("  corveld threads: %s\n", d.threads.c_str());
    }
  }

  if (want("latency")) {
    std::printf("latency: 1000 keystrokes echoed by cat (raw mode)\n");
    auto [rp50, rp99] = percentiles(raw_latency(1000));
    auto [dp50, dp99] = percentiles(daemon_latency(dir, 1000));
    std::printf("  raw pty   p50 %.3f ms  p99 %.3f ms\n", rp50, rp99);
    std::printf("  corveld   p50 %.3f ms  p99 %.3f ms  (p50 +%.3f ms over raw)\n", dp50, dp99, dp50 - rp50);
  }

  if (want("idle")) {
    for (int n : counts("idle", {100})) {
      std::printf("idle: %d sessions\n", n);
      Daemon d(dir);
      Conn c(d.socket());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      long before = rss_kib(d.pid());
      for (int i = 0; i < n; ++i) (void)c.call(req::Spawn{opts(dir)});
      // Drain the prompts while they settle.
      std::thread drain([&] {
        while (c.next_frame()) {
        }
      });
      std::this_thread::sleep_for(std::chrono::seconds(2));
      long after = rss_kib(d.pid());
      double cpu0 = cpu_seconds(d.pid());
      std::this_thread::sleep_for(std::chrono::seconds(10));
      double cpu1 = cpu_seconds(d.pid());
      std::printf("  daemon RSS %ld KiB -> %ld KiB: %.1f KiB per idle session\n", before, after,
                  static_cast<double>(after - before) / n);
      std::printf("  daemon CPU over 10 idle seconds: %.3f s (%.2f%% of one core)\n", cpu1 - cpu0, (cpu1 - cpu0) * 10);
      ::shutdown(c.fd.get(), SHUT_RDWR);
      drain.join();
    }
  }

  if (want("spawn")) {
    // One daemon filled step by step; at each step 50 timed spawns, each session killed once
    // spawned so that the live count stays where it is.
    std::vector<int> steps = counts("spawn", {10, 100, 1000});
    std::sort(steps.begin(), steps.end());
    std::printf("spawn: time of one Spawn request (reply received) with N live idle sessions\n");
    Daemon d(dir);
    Conn c(d.socket());
    int live = 0;
    double first_p50 = 0;
    for (int n : steps) {
      for (; live < n; ++live) (void)c.call(req::Spawn{opts(dir)});
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the prompts settle
      std::vector<double> ms;
      bool failed = false;
      for (int i = 0; i < 50; ++i) {
        auto t0 = Clock::now();
        auto r = c.call(req::Spawn{opts(dir)});
        ms.push_back(ms_since(t0));
        auto* sp = r ? std::get_if<protocol::reply::Spawn>(&*r) : nullptr;
        if (!sp) {
          failed = true;
          break;
        }
        (void)c.call(req::Kill{sp->session_id});
      }
      if (failed) {
        std::printf("  %5d live: a spawn FAILED\n", n);
        break;
      }
      auto [p50, p99] = percentiles(ms);
      if (first_p50 == 0) first_p50 = p50;
      std::printf("  %5d live: p50 %7.2f ms  p99 %7.2f ms  (p50 %.2fx that with %d live)\n", n, p50, p99,
                  p50 / first_p50, steps.front());
    }
  }
  fs::remove_all(dir);
  return 0;
}
