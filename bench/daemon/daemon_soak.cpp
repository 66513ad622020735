// corveld-soak: the daemon under a long mixed load, then its account of it. Not part of the
// test run (it takes five minutes and more); run it by hand or in the benchmark tier:
//   corveld-soak [--seconds 300] [--sessions 40] [--daemon PATH]
// Eight clients read every event (one of them pauses for seconds at a time, one connects,
// says hello, never reads and reconnects every 2.5 s) while 40 sessions at a time are
// spawned, flood, redraw full screens, are resized and are killed or exit. Afterwards:
//   - every session's `exited` reached every reading client;
//   - per session, what each reader received plus what it was told it skipped is the same
//     for every reader (every byte delivered or counted in a skip);
//   - the daemon's resident memory a minute after the last load client is within 20 MB of
//     where it started (one quiet client stays connected so the daemon does not idle out);
//   - no shell is left, and the daemon stops cleanly on SIGTERM (sanitizer reports, if any,
//     are in its standard error, printed at the end).
// Before the soak, the churning client's cost to a busy one is measured: a busy client's
// event rate over 10 s alone, then over 10 s beside the churning client.
// Exit status 0 when every check held.
#include <corvel/protocol/frame.hpp>
#include <corvel/protocol/socket.hpp>

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace corvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace req = protocol::request;
namespace rep = protocol::reply;

namespace {

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

long thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::atol(line.c_str() + 8);
  return 0;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); ++it) {
    std::ifstream kids(it->path() / "children");
    for (pid_t k; kids >> k;) out.push_back(k);
  }
  return out;
}

std::size_t pty_byte_count(const std::string& j) {
  auto open = j.find('[');
  auto close = j.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close == open + 1) return 0;
  return static_cast<std::size_t>(std::count(j.begin() + open, j.begin() + close, ',')) + 1;
}

struct Daemon {
  pid_t pid = -1;
  std::string socket;
  fs::path err;

  Daemon(const std::string& bin, const fs::path& home) {
    socket = (home / "s" / "corveld.sock").string();
    err = home / "corveld.stderr";
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::execl(bin.c_str(), bin.c_str(), "--socket", socket.c_str(), nullptr);
      ::_exit(127);
    }
  }
  std::string stderr_text() const {
    std::ifstream in(err);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

protocol::UniqueFd connect_to(const std::string& socket) {
  for (int i = 0; i < 200; ++i) {
    if (auto fd = protocol::connect_unix(socket, 2000ms)) return std::move(*fd);
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// How long requests took, connection and all.
struct CallTimes {
  std::mutex mu;
  std::vector<double> ms;
} g_calls;

// One request on a connection of its own, as the application sends them.
std::optional<protocol::ReplyResult> call(const std::string& socket, protocol::DaemonRequest r) {
  const auto t0 = Clock::now();
  auto done = [&](std::optional<protocol::ReplyResult> out) {
    std::lock_guard lk(g_calls.mu);
    g_calls.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return out;
  };
  auto fd = connect_to(socket);
  if (!fd) return std::nullopt;
  (void)protocol::set_socket_timeouts(fd.get(), 30000ms);
  if (!protocol::write_frame(fd.get(), protocol::ClientFrame{1, std::move(r)})) return std::nullopt;
  for (;;) {
    auto f = protocol::read_server_frame(fd.get());
    if (!f || !*f) return done(std::nullopt);
    if (auto* reply = std::get_if<protocol::server::Reply>(&**f)) return done(std::move(reply->result));
  }
}

// A client that reads every event and keeps account of every session.
struct Reader {
  struct Seen {
    std::uint64_t received = 0, skipped = 0;
    bool exited = false;
  };
  std::string name;
  protocol::UniqueFd fd;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> events{0};
  std::mutex mu;
  std::map<std::string, Seen> seen;  // by session id text
  // Pausing reader: stops reading `pause` every `every`.
  Clock::duration pause{}, every{};

  Reader(std::string n, const std::string& socket) : name(std::move(n)), fd(connect_to(socket)) {}
  bool start() {
    if (!fd) return false;
    // No read time-out: a quiet minute is no reason to stop listening.
    (void)protocol::set_socket_timeouts(fd.get(), 0ms);
    if (!protocol::write_frame(fd.get(), protocol::ClientFrame{0, req::Hello{"soak", protocol::PROTOCOL_VERSION}}))
      return false;
    thread = std::thread([this] { run(); });
    return true;
  }
  void run() {
    auto next_pause = Clock::now() + every;
    while (!stop.load()) {
      if (pause.count() > 0 && Clock::now() >= next_pause) {
        std::this_thread::sleep_for(pause);
        next_pause = Clock::now() + every;
      }
      auto f = protocol::read_server_frame(fd.get());
      if (!f || !*f) return;
      auto* e = std::get_if<protocol::server::Event>(&**f);
      if (!e) continue;
      ++events;
      const std::string& j = e->event.json;
      auto is = [&](std::string_view type) {
        return j.size() > 9 + type.size() && j.compare(9, type.size(), type) == 0 && j[9 + type.size()] == '"';
      };
      std::lock_guard lk(mu);
      auto& s = seen[e->event.session_id.to_string()];
      if (is("pty_data"))
        s.received += pty_byte_count(j);
      else if (is("output_skipped"))
        s.skipped += nlohmann::json::parse(j).at("bytes").get<std::uint64_t>();
      else if (is("exited"))
        s.exited = true;
    }
  }
  void finish() {
    stop = true;
    if (fd) ::shutdown(fd.get(), SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }
  ~Reader() { finish(); }
};

// Another program: connects, says hello, never reads, and reconnects every 2.5 s while it
// is told to churn. Forked before any thread of ours starts; told 'g' (churn) and 's' (rest).
struct ChurnProcess {
  pid_t pid = -1;
  int ctl = -1;
  Clock::time_point since{};
  double churned_s = 0;

  explicit ChurnProcess(const std::string& socket) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      bool churning = false;
      protocol::UniqueFd stuck;
      for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, churning ? 2500 : -1) > 0) {
          char c;
          if (::read(fds[0], &c, 1) != 1) ::_exit(0);
          churning = c == 'g';
          if (!churning) stuck.reset();
        }
        if (!churning) continue;
        stuck = connect_to(socket);
        if (stuck) (void)protocol::write_frame(stuck.get(), protocol::ClientFrame{1, req::Hello{"churn", 3}});
      }
    }
    ::close(fds[0]);
    ctl = fds[1];
  }
  void start() {
    (void)!::write(ctl, "g", 1);
    since = Clock::now();
  }
  void stop() {
    (void)!::write(ctl, "s", 1);
    churned_s += std::chrono::duration<double>(Clock::now() - since).count();
  }
  ~ChurnProcess() {
    if (ctl >= 0) ::close(ctl);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

core::SpawnOpts opts(const fs::path& dir, std::uint16_t rows, std::uint16_t cols) {
  core::SpawnOpts o;
  o.cwd = dir.string();
  o.rows = rows;
  o.cols = cols;
  o.shell = "/bin/dash";
  o.transcript_dir = (dir / ".corvel" / "transcripts").string();
  return o;
}

std::optional<core::SessionId> spawn(const std::string& socket, const fs::path& dir, std::uint16_t rows = 24,
                                     std::uint16_t cols = 80) {
  auto r = call(socket, req::Spawn{opts(dir, rows, cols)});
  if (!r || !*r) return std::nullopt;
  return std::get<rep::Spawn>(**r).session_id;
}

bool type(const std::string& socket, const core::SessionId& id, const std::string& line) {
  auto r = call(socket, req::Write{id, std::vector<std::uint8_t>(line.begin(), line.end())});
  return r && *r;
}

// A busy client's events per second over 10 s, with the churning client beside it or not.
double busy_rate(const std::string& socket, const fs::path& dir, ChurnProcess* churn) {
  std::vector<core::SessionId> ids;
  for (int i = 0; i < 3; ++i)
    if (auto id = spawn(socket, dir)) ids.push_back(*id);
  Reader busy("busy", socket);
  busy.start();
  if (churn) churn->start();
  for (const auto& id : ids) type(socket, id, "while :; do seq 1 2000; done\n");
  std::this_thread::sleep_for(3s);  // the first stall may hold everyone once; measure after it
  const auto from = busy.events.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(10s);
  const double rate = double(busy.events.load() - from) / std::chrono::duration<double>(Clock::now() - t0).count();
  for (const auto& id : ids) call(socket, req::Kill{id});
  if (churn) churn->stop();
  busy.finish();
  std::this_thread::sleep_for(1s);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int seconds = 300, target_sessions = 40;
  std::string bin = CORVELD_BIN;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds")
      seconds = std::atoi(argv[i + 1]);
    else if (a == "--sessions")
      target_sessions = std::atoi(argv[i + 1]);
    else if (a == "--daemon")
      bin = argv[i + 1];
  }
  char tmpl[] = "/tmp/corveld-soak-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  const fs::path work = home / "work";
  fs::create_directories(work);
  Daemon d(bin, home);
  ChurnProcess churner(d.socket);
  auto monitor = connect_to(d.socket);  // the quiet client that keeps the daemon up
  if (!monitor) {
    std::fprintf(stderr, "the daemon did not come up: %s\n", d.stderr_text().c_str());
    return 2;
  }
  (void)protocol::set_socket_timeouts(monitor.get(), 0ms);
  (void)protocol::write_frame(monitor.get(), protocol::ClientFrame{0, req::Hello{"monitor", 3}});
  // Its events are drained so that it never stalls.
  std::atomic<bool> monitor_stop{false};
  std::thread monitor_thread([&] {
    char buf[65536];
    while (!monitor_stop.load() && ::recv(monitor.get(), buf, sizeof buf, 0) > 0) {
    }
  });
  std::this_thread::sleep_for(500ms);
  const long rss_start = rss_kib(d.pid);
  const long threads_start = thread_count(d.pid);
  std::printf("daemon %s, pid %d: %ld KiB resident, %ld threads at start\n", bin.c_str(), d.pid, rss_start,
              threads_start);
  std::fflush(stdout);

  const double alone = busy_rate(d.socket, work, nullptr);
  const double beside = busy_rate(d.socket, work, &churner);
  std::printf("busy client: %.0f events/s alone, %.0f events/s beside a churning stalled client (%.0f%%)\n", alone,
              beside, alone > 0 ? 100.0 * beside / alone : 0.0);
  std::fflush(stdout);

  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 7; ++i) readers.push_back(std::make_unique<Reader>("reader" + std::to_string(i), d.socket));
  readers[6]->name = "pausing";
  readers[6]->pause = 5s;
  readers[6]->every = 15s;
  for (auto& r : readers) r->start();
  churner.start();

  // The load: sessions at random in four roles, replaced as they end.
  std::mt19937 rng(29);
  struct Live {
    core::SessionId id;
    int role;
    Clock::time_point ends;
  };
  std::vector<Live> live;
  std::set<std::string> all_ids;
  std::uint64_t spawned = 0, spawn_failed = 0, killed = 0, resizes = 0, writes_failed = 0;
  const char* roles[] = {
      "seq 1 300000; exit\n",  // flood, then end
      "while :; do printf '\\033[H\\033[41m\\033[2J'; sleep 0.05; printf '\\033[H\\033[44m\\033[2J'; sleep 0.05; "
      "done\n",
      "while :; do echo tick; sleep 0.1; done\n",   // a slow talker
      "while :; do seq 1 3000; sleep 0.2; done\n",  // bursts, resized
  };
  const auto soak_end = Clock::now() + std::chrono::seconds(seconds);
  long rss_peak = 0;
  auto last_report = Clock::now();
  while (Clock::now() < soak_end) {
    // Keep the number of sessions up.
    while (static_cast<int>(live.size()) < target_sessions) {
      const int role = static_cast<int>(rng() % 4);
      const std::uint16_t rows = role == 1 ? 40 : 24, cols = role == 1 ? 120 : 80;
      auto id = spawn(d.socket, work, rows, cols);
      if (!id) {
        ++spawn_failed;
        break;
      }
      ++spawned;
      all_ids.insert(id->to_string());
      if (!type(d.socket, *id, roles[role])) ++writes_failed;
      live.push_back({*id, role, Clock::now() + std::chrono::milliseconds(3000 + rng() % 25000)});
    }
    // Resize some, kill those whose time has come.
    for (auto it = live.begin(); it != live.end();) {
      if (it->role == 3 && rng() % 4 == 0) {
        auto r = call(d.socket, req::Resize{it->id, static_cast<std::uint16_t>(10 + rng() % 60),
                                            static_cast<std::uint16_t>(20 + rng() % 200)});
        if (r && *r) ++resizes;
      }
      if (Clock::now() >= it->ends) {
        call(d.socket, req::Kill{it->id});  // fails when the session ended by itself: fine
        ++killed;
        it = live.erase(it);
      } else {
        ++it;
      }
    }
    rss_peak = std::max(rss_peak, rss_kib(d.pid));
    if (Clock::now() - last_report >= 30s) {
      last_report = Clock::now();
      std::printf("  ... %llu sessions spawned, %zu live, daemon %ld KiB, %ld threads\n",
                  static_cast<unsigned long long>(spawned), live.size(), rss_kib(d.pid), thread_count(d.pid));
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(200ms);
  }
  for (auto& l : live) {
    call(d.socket, req::Kill{l.id});
    ++killed;
  }
  live.clear();
  churner.stop();

  // Every reader reads on until it has every session's end (or a minute passes).
  auto complete = [&](Reader& r) {
    std::lock_guard lk(r.mu);
    for (const auto& id : all_ids)
      if (!r.seen[id].exited) return false;
    return true;
  };
  for (auto until = Clock::now() + 60s; Clock::now() < until;) {
    bool all = true;
    for (auto& r : readers) all = all && complete(*r);
    if (all) break;
    std::this_thread::sleep_for(100ms);
  }
  for (auto& r : readers) r->finish();

  bool ok = true;
  std::printf(
      "soak: %d s, %llu sessions spawned (%llu spawns failed), %llu killed, %llu resizes, %llu writes failed, "
      "about %d churn reconnects\n",
      seconds, static_cast<unsigned long long>(spawned), static_cast<unsigned long long>(spawn_failed),
      static_cast<unsigned long long>(killed), static_cast<unsigned long long>(resizes),
      static_cast<unsigned long long>(writes_failed), static_cast<int>(churner.churned_s / 2.5));
  {
    std::lock_guard lk(g_calls.mu);
    auto& v = g_calls.ms;
    std::sort(v.begin(), v.end());
    if (!v.empty())
      std::printf("  requests: %zu, %.1f ms median, %.1f ms p99, %.1f ms longest (connection included)\n", v.size(),
                  v[v.size() / 2], v[v.size() * 99 / 100], v.back());
  }
  std::size_t missing_exits = 0, byte_mismatches = 0;
  for (const auto& id : all_ids) {
    std::uint64_t truth = 0;
    for (auto& r : readers) truth = std::max(truth, r->seen[id].received + r->seen[id].skipped);
    for (auto& r : readers) {
      const auto& s = r->seen[id];
      if (!s.exited) ++missing_exits;
      if (s.received + s.skipped != truth) ++byte_mismatches;
    }
  }
  for (auto& r : readers) {
    std::uint64_t received = 0, skipped = 0;
    for (auto& [id, s] : r->seen) {
      received += s.received;
      skipped += s.skipped;
    }
    std::printf("  %-8s %llu events, %llu output bytes received, %llu told skipped\n", r->name.c_str(),
                static_cast<unsigned long long>(r->events.load()), static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(skipped));
  }
  std::printf("  session ends not seen: %zu (of %zu sessions x %zu readers); byte counts that disagree: %zu\n",
              missing_exits, all_ids.size(), readers.size(), byte_mismatches);
  ok = ok && missing_exits == 0 && byte_mismatches == 0;
  readers.clear();

  std::printf("  daemon resident: %ld KiB at start, %ld KiB peak\n", rss_start, rss_peak);
  std::fflush(stdout);
  long rss_after = 0;
  for (int s = 0; s < 60; ++s) {
    std::this_thread::sleep_for(1s);
    rss_after = rss_kib(d.pid);
    if (s == 9 || s == 29) std::printf("  %d s after the last load client: %ld KiB\n", s + 1, rss_after);
    std::fflush(stdout);
  }
  const long grew = rss_after - rss_start;
  std::printf("  a minute after the last load client: %ld KiB (%+ld KiB), %ld threads (%ld at start)\n", rss_after,
              grew, thread_count(d.pid), threads_start);
  ok = ok && grew <= 20 * 1024;
  const auto shells = children_of(d.pid);
  std::printf("  shells left: %zu\n", shells.size());
  ok = ok && shells.empty();

  monitor_stop = true;
  ::shutdown(monitor.get(), SHUT_RDWR);
  monitor_thread.join();
  ::kill(d.pid, SIGTERM);
  int status = 0;
  ::waitpid(d.pid, &status, 0);
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("  daemon stopped on SIGTERM: %s\n", clean ? "status 0" : "NOT cleanly");
  ok = ok && clean;
  const std::string err = d.stderr_text();
  const bool sanitizer = err.find("Sanitizer") != std::string::npos || err.find("runtime error") != std::string::npos;
  std::size_t lag_lines = 0;
  for (auto at = err.find("broadcast lagged by"); at != std::string::npos; at = err.find("broadcast lagged by", at + 1))
    ++lag_lines;
  std::printf("  daemon's standard error: %zu bytes, %zu lag warnings%s\n", err.size(), lag_lines,
              sanitizer ? ", SANITIZER REPORT:" : "");
  if (sanitizer) std::fputs(err.c_str(), stdout);
  ok = ok && !sanitizer;
  std::printf("%s\n", ok ? "soak: every check held" : "soak: FAILED");
  std::error_code ec;
  fs::remove_all(home, ec);
  return ok ? 0 : 1;
}
