// Start-up: milliseconds from starting corvel-standalone to the page's first
// "corvel:page-ready" event (the page rendered and reached the native side), median of
// several cold starts with fresh data folders, beside a bare WebKitGTK view loading the same
// built page from file:// (to load-finished). Needs a display (scripts run it under Xvfb).
//   bench_shell_startup [runs] [page-dist folder]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs argv with the given extra environment until `marker` shows in its stdout/stderr;
// returns the milliseconds it took (or -1), then ends the process group.
double time_until(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& marker,
                  double* reported = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  double ms = -1;
  char buf[4096];
  while (true) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (auto at = out.find(marker); at != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (reported) *reported = std::atof(out.c_str() + at + marker.size());
      break;
    }
  }
  close(fds[0]);
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  fs::path dist = argc > 2 ? fs::path(argv[2]) : bin.parent_path() / "apps/standalone/native/app/page-dist";
  if (!getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display: run under xvfb-run\n");
    return 2;
  }
  std::vector<double> ours, peer;
  for (int i = 0; i < runs; ++i) {
    char tmpl[] = "/tmp/corvel-bench-XXXXXX";
    fs::path root = mkdtemp(tmpl);
    std::vector<std::string> env = {"HOME=" + root.string(), "XDG_DATA_HOME=" + (root / "data").string(),
                                    "XDG_CONFIG_HOME=" + (root / "config").string(),
                                    "CORVELD_SOCKET=" + (root / "corveld.sock").string(), "CORVEL_SHELL_TRACE=1"};
    ours.push_back(time_until({(bin / "corvel-standalone").string()}, env, "page emitted corvel:page-ready"));
    double reported = 0;
    time_until({(bin / "bench_shell_bare_webview").string(), "file://" + (dist / "index.html").string()}, env,
               "load-finished ", &reported);
    peer.push_back(reported);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::printf("start-up, median of %d cold starts\n", runs);
  std::printf("  corvel-standalone, start to first corvel:page-ready event   %8.1f ms\n", median(ours));
  std::printf("  peer: bare WebKitGTK view, same page from file://, to load   %8.1f ms\n", median(peer));
  return 0;
}
