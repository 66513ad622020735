// Keystroke round trip: one terminal_write call with one byte, until the echo comes back
// as pty_data emitted to the host. Three roads from the same run, 1,000 keystrokes each:
//   raw PTY      write to the PTY writer, wait for the echo on the session's output
//   in-process   the plugin with no daemon anywhere, sessions inside this process
//   daemon       the plugin with corveld (beside this executable) on a private socket
// Prints p50 and p99 in microseconds.

#include <corvel/core/pty.hpp>
#include <corvel/plugin/commands.hpp>
#include <corvel/plugin/proxy.hpp>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvel::shell::Json;

// Timed rounds per road. The warm-up rounds run before them through the same loop and leave no
// sample, so a full run is 1,050 keystrokes and at most 1,000 times.
constexpr int kKeystrokes = 1000;
constexpr int kWarmup = 50;

// Counts the bytes of pty_data and keeps none of them. The measuring loop takes the count, sends a
// key and sleeps on the condition variable until emit raises the count, so the echo itself stops
// the clock.
class BenchHost : public corvel::shell::Host {
 public:
  std::expected<void, std::string> emit(std::string_view, Json payload) override {
    const Json& ev = payload["event"];
    if (ev.value("type", "") != "pty_data") return {};
    std::lock_guard lk(mu_);
    bytes_ += ev["bytes"].size();
    cv_.notify_all();
    return {};
  }
  // The target is ignored, so an echo counts the same whichever way it is sent.
  std::expected<void, std::string> emit_to(std::string_view, std::string_view e, Json p) override {
    return emit(e, std::move(p));
  }
  fs::path resource_dir() const override { return {}; }
  fs::path data_dir() const override { return {}; }
  std::string identifier() const override { return "com.tarvo.osmira"; }
  corvel::shell::ManagedState& state() override { return state_; }

  std::size_t bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }
  // Returns false when the limit passes. The condition is tested before sleeping, so an echo that
  // lands between the write and this call is not missed.
  bool wait_more_than(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return bytes_ > n; });
  }

 private:
  // Guards bytes_, which emit raises while the measuring loop reads it or waits on it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
  corvel::shell::ManagedState state_;
};

struct Figures {
  double p50 = 0, p99 = 0;
  int lost = 0;
};

// Takes its own copy because it sorts. The percentiles are plain picks by index: with 1,000
// samples p50 is us[500] and p99 is us[990]. Without samples both stay 0 and only the lost count
// is carried over.
Figures summarise(std::vector<double> us, int lost) {
  Figures f;
  f.lost = lost;
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  f.p50 = us[us.size() / 2];
  f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return f;
}

std::uint8_t key(int i) {
  return i % 2 == 0 ? 'a' : 0x7f;
}  // type and erase, so the line never fills

// Same shell and screen size as the spawn request in through_plugin, so the roads differ only in
// what lies between key and echo.
corvel::core::SpawnOpts opts(const fs::path& dir) {
  corvel::core::SpawnOpts o;
  o.cwd = dir.string();
  o.rows = 24;
  o.cols = 80;
  o.shell = "/bin/dash";
  o.transcript_dir = (dir / "transcripts").string();
  return o;
}

// The baseline: this thread writes to the PTY and receives the output itself, with no plugin or
// host in between. A failed spawn gives all-zero figures and the other roads still run.
Figures raw_pty(const fs::path& dir) {
  auto spawned = corvel::core::PtyHandle::spawn(opts(dir));
  if (!spawned) {
    std::fprintf(stderr, "raw pty: %s\n", spawned.error().to_string().c_str());
    return {};
  }
  auto& pty = *spawned->handle;
  auto& out = spawned->output;
  std::this_thread::sleep_for(300ms);
  // Drops what the shell printed at startup; a leftover block would pass for the first echo.
  while (out.try_recv()) {
  }
  std::vector<double> us;
  int lost = 0;
  for (int i = 0; i < kKeystrokes + kWarmup; ++i) {
    std::uint8_t b = key(i);
    auto t0 = Clock::now();
    {
      // Taken after the clock starts, so the cost of the lock is part of the figure, and released
      // before the wait for the echo.
      std::lock_guard lk(pty.writer->mutex());
      (void)pty.writer->write_all(std::span<const std::uint8_t>(&b, 1));
    }
    std::optional<corvel::core::OutputBlock> block;
    if (out.recv_until(Clock::now() + 2s, block) != corvel::core::RecvStatus::Item) {
      ++lost;
      continue;
    }
    auto t1 = Clock::now();
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    std::this_thread::sleep_for(200us);
    // An echo can come in more than one block. The rest is dropped after the pause, so that it
    // can't end the next round early.
    while (out.try_recv()) {
    }
  }
  (void)pty.kill();
  return summarise(std::move(us), lost);
}

// Runs one session through the plugin's command handler; the options and the environment set by
// main decide which road it takes. If daemon is not null it receives the pid of the daemon child,
// which the caller has to kill and reap.
Figures through_plugin(const fs::path& dir, corvel::plugin::DaemonClientOptions options, std::optional<pid_t>* daemon) {
  BenchHost host;
  auto plugin = corvel::plugin::terminal_plugin_spec(options);
  (void)plugin.setup(host);
  auto proxy = host.state().try_get<corvel::plugin::TerminalProxy>();

  std::mutex mu;
  std::condition_variable cv;
  // Nothing means no reply yet, an empty string a failed spawn, and other text the session id.
  std::optional<std::string> spawned;
  plugin.handler(host,
                 {"terminal_spawn", Json{{"opts", Json{{"cwd", dir.string()},
                                                       {"rows", 24},
                                                       {"cols", 80},
                                                       {"shell", "/bin/dash"},
                                                       {"transcript_dir", (dir / "t").string()}}}}},
                 corvel::shell::Reply([&](corvel::shell::ReplyText r) {
                   std::lock_guard lk(mu);
                   // The reply is JSON text, so the id has to be parsed out of its quotes.
                   spawned = r ? Json::parse(*r).get<std::string>() : std::string();
                   cv.notify_all();
                 }));
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return spawned.has_value(); });
  }
  if (!spawned || spawned->empty()) {
    std::fprintf(stderr, "spawn failed\n");
    return {};
  }
  std::string id = *spawned;
  plugin.handler(host, {"terminal_subscribe_events", Json{{"id", id}}}, corvel::shell::Reply([](auto) {}));
  // Lets the shell's startup output pass before the first count is taken.
  std::this_thread::sleep_for(500ms);
  if (daemon) *daemon = proxy->daemon().daemon_child();

  std::vector<double> us;
  int lost = 0;
  for (int i = 0; i < kKeystrokes + kWarmup; ++i) {
    // Has to be read before the write: a fast echo would otherwise already be in the count, and
    // the wait would run into its limit.
    std::size_t before = host.bytes();
    auto t0 = Clock::now();
    plugin.handler(host, {"terminal_write", Json{{"id", id}, {"bytes", Json::array({key(i)})}}},
                   corvel::shell::Reply([](auto) {}));
    if (!host.wait_more_than(before, 2s)) {
      ++lost;
      continue;
    }
    auto t1 = Clock::now();
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    std::this_thread::sleep_for(200us);
  }
  plugin.handler(host, {"terminal_kill", Json{{"id", id}}}, corvel::shell::Reply([](auto) {}));
  std::this_thread::sleep_for(200ms);
  proxy->shutdown();
  return summarise(std::move(us), lost);
}

void print(const char* name, const Figures& f) {
  // The temporary string lives until printf returns, so its c_str() stays valid for the call.
  std::printf("%-28s p50 %9.1f us   p99 %9.1f us%s\n", name, f.p50, f.p99,
              f.lost ? ("   (" + std::to_string(f.lost) + " without echo)").c_str() : "");
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/corvel-keystroke-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  // Stays empty: the in-process road gets it as both lookup directories, so no daemon executable
  // turns up there.
  fs::path empty = dir / "empty";
  fs::create_directories(empty);

  Figures raw = raw_pty(dir);

  // In-process: no socket, no executable anywhere the plugin looks.
  ::setenv("CORVELD_SOCKET", (dir / "none.sock").c_str(), 1);
  ::unsetenv("CORVEL_DAEMON_BIN");
  corvel::plugin::DaemonClientOptions local_opts;
  local_opts.executable_dir = empty;
  local_opts.dev_root = empty;
  Figures local = through_plugin(dir, local_opts, nullptr);

  // Daemon: corveld from beside this executable, on a socket of its own.
  std::error_code ec;
  fs::path bin = fs::read_symlink("/proc/self/exe", ec).parent_path() / "corveld";
  ::setenv("CORVELD_SOCKET", (dir / "d.sock").c_str(), 1);
  ::setenv("CORVEL_DAEMON_BIN", bin.c_str(), 1);
  // Stays unset when the plugin reports no daemon child, and then there is nothing to kill.
  std::optional<pid_t> daemon;
  Figures via_daemon = through_plugin(dir, {}, &daemon);
  if (daemon) {
    ::kill(*daemon, SIGKILL);
    ::waitpid(*daemon, nullptr, 0);
  }

  std::printf("keystroke round trip, %d keystrokes each (dash, 24x80)\n", kKeystrokes);
  print("raw PTY echo (peer)", raw);
  print("plugin, in-process road", local);
  print("plugin, daemon road", via_daemon);
  // Comes after the daemon is gone, since its socket lies in this directory. With ec a failed
  // removal doesn't throw.
  fs::remove_all(dir, ec);
  return 0;
}
