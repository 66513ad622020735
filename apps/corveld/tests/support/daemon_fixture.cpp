/*
 * Starts the daemon as a child process with a home and environment of its own, then observes it
 * through its exit status, its captured standard error, its socket and /proc. DaemonProcess owns
 * the child until `wait` collects its status; a child not collected by then is killed by the
 * destructor. Client reads frames from one connection in order: `call` sends a request and goes
 * through `reply`, which goes through `next`. The helpers after it give empty or zero results for
 * a process that is gone or an event of another type.
 */
#include "daemon_fixture.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvel::testing {

using namespace std::chrono_literals;

TempDir::TempDir() {
  char tmpl[] = "/tmp/corveld-test-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

DaemonProcess::DaemonProcess(const fs::path& home, std::vector<std::string> args,
                             std::vector<std::pair<int, rlim_t>> limits) {
  // Two objects alive at once never share this name; a later one at the same address may, and
  // truncates the file when it opens it.
  err_file_ = home / ("corveld-stderr-" + std::to_string(::getpid()) + "-" +
                      std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  // Another build's daemon can be put under the same tests (a figure beside an older one).
  const char* other = std::getenv("CORVELD_TEST_BIN");
  std::string bin = other && *other ? other : CORVELD_BIN;
  std::vector<std::string> env_store = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                        "PATH=/usr/bin:/bin", "USER=tester"};
  // Sanitizer settings of the test run reach the daemon, so its reports look like the test's.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env_store.push_back(std::string(name) + "=" + v);
  std::vector<char*> argv{bin.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  int err_fd = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The strings and pointer arrays are built before the fork: another thread, such as a fake
  // peer's, may hold the allocator's lock at this moment, and a child that allocated could wait
  // for it forever.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(err_fd, 2);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::chdir(home.c_str());
    for (auto [resource, value] : limits) {
      rlimit rl{value, value};
      ::setrlimit(resource, &rl);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err_fd);
}

DaemonProcess::~DaemonProcess() {
  // A reaped pid may already belong to another process, and after a failed fork `pid_` is -1,
  // which kill takes as every process it may signal.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> DaemonProcess::wait(std::chrono::milliseconds limit) {
  // The status can be collected once, so a second call gives nullopt although the daemon has
  // exited.
  if (reaped_) return std::nullopt;
  int status = 0;
  if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
  reaped_ = true;
  // A daemon ended by SIGKILL, signal 9, gives 137; 127 is also what the child returns when execve
  // fails.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void DaemonProcess::signal(int sig) {
  ::kill(pid_, sig);
}

std::string DaemonProcess::stderr_text() const {
  std::ifstream in(err_file_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool DaemonProcess::wait_listening(const std::string& socket, std::chrono::milliseconds limit) {
  return wait_until([&] { return protocol::connect_unix(socket).has_value(); }, limit);
}

Client::Client(const std::string& socket) {
  if (auto c = protocol::connect_unix(socket)) fd_ = std::move(*c);
}

void Client::send(std::uint64_t id, protocol::DaemonRequest req) {
  (void)protocol::write_frame(fd_.get(), protocol::ClientFrame{id, std::move(req)});
}

std::optional<protocol::ServerFrame> Client::next(std::chrono::milliseconds limit) {
  // A zero time-out would make the socket wait without end, and `events_until` can pass zero close
  // to its deadline, so the least is 1000 µs. A limit of 1500 ms becomes 1 s and 500000 µs.
  auto us = std::max<long long>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count(), 1000);
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto f = protocol::read_server_frame(fd_.get());
  if (!f || !*f) return std::nullopt;
  return std::move(**f);
}

std::optional<protocol::server::Reply> Client::reply(std::vector<protocol::DaemonEvent>* events) {
  for (;;) {
    auto f = next();
    if (!f) return std::nullopt;
    if (auto* r = std::get_if<protocol::server::Reply>(&*f)) return std::move(*r);
    if (events) events->push_back(std::get<protocol::server::Event>(*f).event);
  }
}

protocol::ReplyResult Client::call(protocol::DaemonRequest req) {
  std::uint64_t id = next_id_++;
  send(id, std::move(req));
  // Takes the first Reply whatever its id, so no earlier request may still be unanswered; events
  // met on the way are dropped.
  auto r = reply();
  if (!r) return std::unexpected(protocol::DaemonError{protocol::DaemonErrorCode::Internal, "no reply"});
  return r->result;
}

std::string event_type(const protocol::DaemonEvent& ev) {
  auto j = nlohmann::json::parse(ev.json, nullptr, false);
  return j.is_object() ? j.value("type", "") : "";
}

void append_pty_bytes(const protocol::DaemonEvent& ev, std::string& out) {
  auto j = nlohmann::json::parse(ev.json, nullptr, false);
  if (!j.is_object() || j.value("type", "") != "pty_data") return;
  for (auto& b : j["bytes"]) out.push_back(static_cast<char>(b.get<int>()));
}

core::SpawnOpts shell_opts(const fs::path& cwd, const std::string& shell) {
  core::SpawnOpts o;
  o.cwd = cwd.string();
  o.rows = 24;
  o.cols = 80;
  o.shell = shell;
  o.transcript_dir = (cwd / ".corvel" / "transcripts").string();
  return o;
}

ProcCounts proc_counts(pid_t pid) {
  ProcCounts c;
  fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); ++it) ++c.fds;
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) c.threads = std::stoul(line.substr(8));
  // The kernel lists children under the thread that started them, so the lists of the process's
  // threads are put together.
  for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); ++it) {
    std::ifstream kids(it->path() / "children");
    for (pid_t k; kids >> k;) c.children.push_back(k);
  }
  return c;
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name may itself contain ')': in "12 (a) b) S 1" the last one ends it, and the state two
  // characters on is S. A zombie, Z, counts as dead.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

namespace {
std::size_t status_kib(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::size_t n = std::strlen(key);
  // The number is read from behind the key and stops at the unit: "VmRSS: 2048 kB" gives 2048.
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, n, key) == 0) return std::stoul(line.substr(n));
  return 0;
}
}  // namespace

std::size_t rss_kib(pid_t pid) {
  return status_kib(pid, "VmRSS:");
}
std::size_t vm_kib(pid_t pid) {
  return status_kib(pid, "VmSize:");
}

std::size_t pty_byte_count(const protocol::DaemonEvent& ev) {
  const std::string& j = ev.json;
  if (j.find("\"type\":\"pty_data\"") == std::string::npos) return 0;
  auto open = j.find('[');
  auto close = j.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close == open + 1) return 0;
  // "[7,8,9]" has two commas and so three bytes. This holds only while the byte list is the one
  // array in the text.
  return static_cast<std::size_t>(std::count(j.begin() + open, j.begin() + close, ',')) + 1;
}

}  // namespace corvel::testing
