// git-bench: prints the git module's figures beside git's own from the same run. Not a
// test: it asserts nothing.
//   status    git_status and git_changes on 50,000 tracked files with 1,000 changed, beside
//             `git status --porcelain` alone (the same spawning core, nothing parsed)
//   watcher   delay from the end of a commit to the event that reports it clean (p50, p99),
//             beside one status query, the floor of any report
//   idle      a tree of 10,000 folders: inotify watches, set-up time, CPU while idle
//   git-bench [status|watcher|idle]...  (all three without arguments)
#include <corvel/app/git.hpp>
#include <corvel/app/git_watch.hpp>
#include <corvel/app/proc.hpp>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace corvel::app;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The index is the count times p, cut to a whole number and held to the last element. With 30
// samples p50 is index 15 and p99 index 29 (29.7 cut), the slowest run. Sorting works on a copy,
// and an empty set gives 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

void sh(const fs::path& dir, const std::string& script) {
  // The newline before the closing brace lets the shell see the end of the group whatever the
  // script ends with. A failed cd skips the script. The path stands in single quotes, so it must
  // hold none.
  std::string cmd = "cd '" + dir.string() + "' && { " + script + "\n}";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "git-bench: set-up failed: %s\n", script.c_str());
    std::exit(1);
  }
}

// Gives a bench its own folder and its own git settings, which child processes get through the
// environment. It has to exist before the first git call; the overwrite flag lets the next bench's
// instance replace the variables of the last.
struct TempRoot {
  fs::path root;
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "corvel-git-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    // Automatic gc and maintenance are off so that no background git work lands in a timed run or
    // stirs the watched folders.
    std::ofstream(root / "gitconfig") << "[user]\n\tname = Bench\n\temail = bench@osmira.invalid\n"
                                         "[init]\n\tdefaultBranch = main\n[gc]\n\tauto = 0\n"
                                         "[maintenance]\n\tauto = false\n";
    ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", root.c_str(), 1);
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// `folders` folders of `per` files each, all committed.
fs::path make_repo(const fs::path& root, int folders, int per) {
  fs::path repo = root / "repo";
  fs::create_directories(repo);
  for (int d = 0; d < folders; ++d) {
    fs::path dir = repo / ("d" + std::to_string(d));
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the file is complete before git
    // add. The two numbers make each file's content distinct.
    for (int f = 0; f < per; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ".txt")) << d << ' ' << f << '\n';
  }
  sh(repo, "git init -q && git add -A && git commit -qm init");
  return fs::canonical(repo);
}

template <typename F>
std::vector<double> time_runs(int n, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f();
    ms.push_back(ms_since(t0));
  }
  return ms;
}

void bench_status() {
  TempRoot tmp;
  std::printf("status: generating 50,000 tracked files...\n");
  std::fflush(stdout);
  fs::path repo = make_repo(tmp.root, 500, 100);
  // Each i names a different file: i % 500 is the folder and i / 500 the file, so 0 to 499 append
  // to f0.txt and 500 to 999 to f1.txt; i = 737 changes d237/f1.txt.
  for (int i = 0; i < 1000; ++i)
    std::ofstream(repo / ("d" + std::to_string(i % 500)) / ("f" + std::to_string(i / 500) + ".txt"), std::ios::app)
        << "x\n";
  std::string p = repo.string();
  proc::Command peer("git", {"-C", p, "status", "--porcelain"});
  // Keeps git status from taking the optional lock to write a refreshed index back, so one run
  // does not change the index for the next.
  peer.set_env("GIT_OPTIONAL_LOCKS", "0");
  // The same invocation git_changes makes, unparsed: what our own share costs.
  proc::Command peer_z("git", {"-C", p, "status", "--porcelain=v1", "-z", "--untracked-files=all"});
  peer_z.set_env("GIT_OPTIONAL_LOCKS", "0");
  peer_z.set_env("GIT_LITERAL_PATHSPECS", "1");
  // Warm the file-system cache and git's index stat data once.
  (void)proc::run(peer);
  std::size_t changes = 0;
  const int n = 30;
  // Interleaved so that a busy machine weighs on both alike.
  std::vector<double> ours_status, ours_changes, theirs, theirs_z;
  for (int i = 0; i < n; ++i) {
    theirs.push_back(time_runs(1, [&] { (void)proc::run(peer); })[0]);
    theirs_z.push_back(time_runs(1, [&] { (void)proc::run(peer_z); })[0]);
    ours_status.push_back(time_runs(1, [&] { (void)repo_status(p); })[0]);
    ours_changes.push_back(time_runs(1, [&] { changes = git_changes(p)->size(); })[0]);
  }
  double g = pct(theirs, 0.5);
  std::printf("status: 50,000 tracked files, %zu changed, %d runs each (p50 / p99 ms)\n", changes, n);
  std::printf("  git status --porcelain (git alone)   %8.1f / %8.1f\n", g, pct(theirs, 0.99));
  std::printf("  git status -z --untracked-files=all   %8.1f / %8.1f   %.2fx git\n", pct(theirs_z, 0.5),
              pct(theirs_z, 0.99), pct(theirs_z, 0.5) / g);
  std::printf("  git_status (status + rev-list)       %8.1f / %8.1f   %.2fx git\n", pct(ours_status, 0.5),
              pct(ours_status, 0.99), pct(ours_status, 0.5) / g);
  std::printf("  git_changes (status -z, parsed)      %8.1f / %8.1f   %.2fx git\n", pct(ours_changes, 0.5),
              pct(ours_changes, 0.99), pct(ours_changes, 0.5) / g);
}

// Collects the watcher's events with their arrival times.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Clock::time_point, bool>> seen;  // arrival, dirty
  AppHandle app;
  Events() {
    // The sink captures this, so an Events must outlive the watch that reports to it; both benches
    // call git_unwatch before theirs goes out of scope.
    app.set_event_sink([this](std::string_view, std::string payload) -> std::expected<void, std::string> {
      bool dirty = payload.find("\"dirty\":true") != std::string::npos;
      std::lock_guard lk(mu);
      // The time is taken under the lock, so entries are stored in order of arrival.
      seen.emplace_back(Clock::now(), dirty);
      cv.notify_all();
      return {};
    });
  }
  // The first clean report after `from`, waiting up to 10 s.
  std::optional<Clock::time_point> clean_after(std::size_t from) {
    std::unique_lock lk(mu);
    std::optional<Clock::time_point> at;
    // The predicate runs once before any wait, so a clean report already stored is found at once.
    // The result is the stored arrival time, which leaves out the delay of waking this thread, and
    // is empty after 10 s without such a report.
    cv.wait_for(lk, std::chrono::seconds(10), [&] {
      for (std::size_t i = from; i < seen.size(); ++i) {
        if (!seen[i].second) {
          at = seen[i].first;
          return true;
        }
      }
      return false;
    });
    return at;
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

void bench_watcher() {
  TempRoot tmp;
  fs::path repo = make_repo(tmp.root, 20, 20);
  std::string p = repo.string();
  Events ev;
  if (!git_watch(ev.app, p)) std::exit(1);
  std::vector<double> delay, floor;
  const int n = 40;
  for (int i = 0; i < n; ++i) {
    std::ofstream(repo / "d0" / "f0.txt", std::ios::app) << i << '\n';
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // let the dirty report pass
    // Taken before the commit, so a clean report that comes while git is still finishing counts,
    // and those of earlier rounds do not.
    std::size_t from = ev.size();
    proc::Command commit("git", {"-C", p, "commit", "-qam", "c" + std::to_string(i)});
    (void)proc::run(commit);
    auto done = Clock::now();
    auto at = ev.clean_after(from);
    // The report can arrive before git has exited; that negative delay counts as 0. A commit
    // without a report in time adds no sample, which is why the number of samples is printed
    // beside the number of commits.
    if (at) delay.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(*at - done).count()));
    floor.push_back(time_runs(1, [&] { (void)repo_status(p); })[0]);
  }
  (void)git_unwatch(p);
  std::printf("watcher: %d commits, delay from the commit's end to the clean report (ms), %zu reported\n", n,
              delay.size());
  std::printf("  commit -> event          p50 %7.1f   p99 %7.1f\n", pct(delay, 0.5), pct(delay, 0.99));
  std::printf("  one repo_status (floor)  p50 %7.1f   p99 %7.1f\n", pct(floor, 0.5), pct(floor, 0.99));
}

// CPU time of all threads of this process, without its git child processes. 2 s and 500,000 ns
// give 2000.5 ms.
double cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void bench_idle() {
  TempRoot tmp;
  fs::path repo = tmp.root / "wide";
  // 100 x 100 folders, one file each at the bottom, committed.
  for (int a = 0; a < 100; ++a) {
    // 100 outer folders with 99 inner ones each make 100 + 9,900 = 10,000; the root and the
    // folders in .git come on top.
    for (int b = 0; b < 99; ++b) {
      fs::path dir = repo / ("a" + std::to_string(a)) / ("b" + std::to_string(b));
      fs::create_directories(dir);
      std::ofstream(dir / "f") << a << b;
    }
  }
  sh(repo, "git init -q && git add -A && git commit -qm init");
  repo = fs::canonical(repo);
  std::size_t folders = 0;
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
    // is_directory follows symlinks, so the second test keeps a link to a folder out of the count.
    if (it->is_directory() && !it->is_symlink()) ++folders;
  }
  ++folders;  // the root
  Events ev;
  auto t0 = Clock::now();
  if (!git_watch(ev.app, repo.string())) std::exit(1);
  double setup = ms_since(t0);
  auto stats = git_watch_stats();
  // Lets work left over from set-up settle outside the measured window.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double c0 = cpu_ms();
  auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // The divisor is the measured time, as a sleep may run over: 0.5 ms of CPU in 5,000 ms is 0.01%
  // of one core.
  double cpu = cpu_ms() - c0, wall = ms_since(w0);
  std::size_t events = ev.size();
  (void)git_unwatch(repo.string());
  std::printf("idle: %zu folders (.git included)\n", folders);
  std::printf("  inotify watches %zu (one per folder: %zu)\n", stats.folder_watches, folders);
  std::printf("  git_watch set-up (walk + first status) %.1f ms\n", setup);
  std::printf("  idle CPU over %.1f s: %.3f ms (%.4f%% of one core), %zu events\n", wall / 1000, cpu, 100 * cpu / wall,
              events);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"status", "watcher", "idle"};
  for (const auto& part : parts) {
    if (part == "status")
      bench_status();
    else if (part == "watcher")
      bench_watcher();
    else if (part == "idle")
      bench_idle();
    else {
      // Parts run in the order given, so those before an unknown word have already printed their
      // figures.
      std::fprintf(stderr, "usage: git-bench [status|watcher|idle]...\n");
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
