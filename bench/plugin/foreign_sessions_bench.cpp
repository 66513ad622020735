// The application's memory while other clients' daemon sessions redraw full screens: every
// client receives every session's events, and the plugin holds those of sessions it never
// spawned until someone subscribes (nobody will). This process runs the plugin with one
// session of its own, subscribed; a second client on the same daemon starts N sessions at
// ROWSxCOLS, each redrawing two alternating full screens for S seconds. Printed: this
// process's resident memory before, at its peak (sampled every 100 ms) and 2 s after the
// foreign sessions are killed, beside the daemon's from the same run. A ceiling ends the
// redraw early rather than let the process take the machine.
//   plugin_foreign_sessions_bench [sessions (4)] [seconds (10)] [rows (50)] [cols (200)] [ceiling MiB (4096)]

#include "../support/proc_stats.hpp"

#include <corvel/plugin/commands.hpp>
#include <corvel/plugin/proxy.hpp>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvel::shell::Json;

// A page that takes every event and keeps nothing.
class DiscardingHost : public corvel::shell::Host {
 public:
  std::expected<void, std::string> emit(std::string_view, Json) override { return {}; }
  std::expected<void, std::string> emit_to(std::string_view, std::string_view, Json) override { return {}; }
  fs::path resource_dir() const override { return {}; }
  fs::path data_dir() const override { return {}; }
  std::string identifier() const override { return "com.tarvo.osmira"; }
  corvel::shell::ManagedState& state() override { return state_; }

 private:
  corvel::shell::ManagedState state_;
};

long rss_kib(pid_t pid) {
  return corvel::bench::status_kib(pid);
}

corvel::core::SpawnOpts opts(const fs::path& dir, std::uint16_t rows, std::uint16_t cols) {
  corvel::core::SpawnOpts o;
  o.cwd = dir.string();
  o.rows = rows;
  o.cols = cols;
  o.shell = "/bin/dash";
  o.transcript_dir = (dir / "transcripts").string();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = argc > 1 ? std::atoi(argv[1]) : 4;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  int rows = argc > 3 ? std::atoi(argv[3]) : 50;
  int cols = argc > 4 ? std::atoi(argv[4]) : 200;
  long ceiling_mib = argc > 5 ? std::atol(argv[5]) : 4096;
  if (sessions < 1 || seconds < 1 || rows < 2 || cols < 2 || rows > 1000 || cols > 1000 || ceiling_mib < 64) {
    std::fprintf(stderr, "usage: plugin_foreign_sessions_bench [sessions] [seconds] [rows] [cols] [ceiling MiB]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/corvel-foreign-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  std::error_code ec;
  fs::path bin = fs::read_symlink("/proc/self/exe", ec).parent_path() / "corveld";
  const std::string socket = (dir / "d.sock").string();
  ::setenv("CORVELD_SOCKET", socket.c_str(), 1);
  ::setenv("CORVEL_DAEMON_BIN", bin.c_str(), 1);

  // Two full screens that differ in every cell and never scroll.
  for (int s = 0; s < 2; ++s) {
    std::string screen = "\x1b[H";
    for (int r = 0; r < rows; ++r)
      screen += std::string(static_cast<std::size_t>(cols - 1), static_cast<char>('a' + (r + s) % 26)) +
                (r + 1 < rows ? "\n" : "");
    std::ofstream(dir / ("screen" + std::to_string(s))) << screen;
  }

  DiscardingHost host;
  auto plugin = corvel::plugin::terminal_plugin_spec();
  (void)plugin.setup(host);
  auto proxy = host.state().try_get<corvel::plugin::TerminalProxy>();
  auto own = corvel::plugin::terminal_spawn(*proxy, opts(dir, 24, 80));
  if (!own) {
    std::fprintf(stderr, "spawn failed: %s\n", own.error().c_str());
    return 1;
  }
  (void)corvel::plugin::terminal_subscribe_events(*proxy, *own);
  std::optional<pid_t> daemon = proxy->daemon().daemon_child();
  std::this_thread::sleep_for(500ms);
  const pid_t self = ::getpid();
  const long before = rss_kib(self), daemon_before = daemon ? rss_kib(*daemon) : 0;

  std::vector<corvel::core::SessionId> foreign;
  std::uint64_t rid = std::uint64_t{1} << 40;
  const std::string loop = "while :; do cat screen0 screen1; done\n";
  for (int i = 0; i < sessions; ++i) {
    auto r = corvel::plugin::daemon_roundtrip(
        socket, rid++,
        corvel::protocol::request::Spawn{opts(dir, static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols))},
        10s);
    if (!r) {
      std::fprintf(stderr, "foreign spawn failed: %s\n", r.error().c_str());
      return 1;
    }
    foreign.push_back(std::get<corvel::protocol::reply::Spawn>(*r).session_id);
    (void)corvel::plugin::daemon_roundtrip(
        socket, rid++,
        corvel::protocol::request::Write{foreign.back(), std::vector<std::uint8_t>(loop.begin(), loop.end())}, 10s);
  }
  long peak = before, daemon_peak = daemon_before;
  bool ceiling_hit = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rss_kib(self));
    if (daemon) daemon_peak = std::max(daemon_peak, rss_kib(*daemon));
    if (peak > ceiling_mib * 1024) {
      ceiling_hit = true;
      break;
    }
  }
  for (const auto& id : foreign)
    (void)corvel::plugin::daemon_roundtrip(socket, rid++, corvel::protocol::request::Kill{id}, 10s);
  std::this_thread::sleep_for(2s);
  const long after = rss_kib(self);

  std::printf("application memory with %d foreign %dx%d sessions redrawing full screens for %d s%s\n", sessions, rows,
              cols, seconds, ceiling_hit ? " (stopped early at the ceiling)" : "");
  std::printf("  RSS, sampled every 100 ms:      before      peak   2 s after kill\n");
  std::printf("    this process (the plugin)   %7.1f  %8.1f  %8.1f MiB\n", before / 1024.0, peak / 1024.0,
              after / 1024.0);
  if (daemon)
    std::printf("    corveld (same run)          %7.1f  %8.1f  %8.1f MiB\n", daemon_before / 1024.0,
                daemon_peak / 1024.0, rss_kib(*daemon) / 1024.0);
  proxy->shutdown();
  if (daemon) {
    ::kill(*daemon, SIGKILL);
    ::waitpid(*daemon, nullptr, 0);
  }
  fs::remove_all(dir, ec);
  std::fflush(stdout);
  // A relay of the own session may still be waiting; it ends with us.
  std::_Exit(0);
}
