/*
 * Runs a harness program as a child process and lets a test talk to it in JSON lines: requests go
 * down its stdin, and a reader thread sorts what comes back on stdout into replies, events and
 * per-session terminal text. These collections are shared under one mutex, and waiting calls sleep
 * on a condition variable until a line arrives or the output ends. Closing stdin comes first at
 * shutdown, then reaping the child, then joining the reader. Around this sit helpers that start,
 * probe and kill daemon processes, using a socket handshake and /proc.
 */
#include "plugin_testkit.hpp"

#include <corvel/protocol/frame.hpp>
#include <corvel/protocol/socket.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace corvel::plugin::testkit {

TempDir::TempDir() {
  char tmpl[] = "/tmp/corvel-plugin-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::expected<void, std::string> RecordingHost::emit(std::string_view event, Json payload) {
  if (!shell::is_valid_event_name(event)) return std::unexpected(std::string("invalid event name"));
  // The text is taken before payload is moved into the record, since a moved-from value no longer
  // holds the content.
  std::string text = shell::json_text(payload);
  std::lock_guard lk(mu_);
  emitted_.push_back({std::string(event), std::move(payload), std::move(text)});
  return {};
}

std::vector<Emitted> RecordingHost::emitted() const {
  std::lock_guard lk(mu_);
  return emitted_;
}

fs::path harness_binary() {
  static fs::path copied;
  static std::once_flag once;
  std::call_once(once, [] {
    char tmpl[] = "/tmp/corvel-plugin-bin-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    copied = dir / "corvel-plugin-harness";
    fs::copy_file(CORVEL_PLUGIN_HARNESS, copied);
    // atexit takes a plain function, so the lambda can't capture dir and needs a static. It is
    // constructed before the handler is registered, so it is still alive when the handler runs.
    static fs::path cleanup = dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(cleanup, ec);
    });
  });
  return copied;
}

Harness::Harness(HarnessOptions o) {
  fs::create_directories(o.home / "data");
  // The object's address keeps stderr files apart when several live harnesses share one home.
  err_file_ = o.home / ("harness-stderr-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  std::vector<std::string> env_store = {"HOME=" + o.home.string(), "XDG_DATA_HOME=" + (o.home / "data").string(),
                                        "PATH=/usr/bin:/bin", "USER=tester", "TERM=xterm-256color"};
  if (!o.socket.empty()) env_store.push_back("CORVELD_SOCKET=" + o.socket);
  if (o.daemon_bin) env_store.push_back("CORVEL_DAEMON_BIN=" + *o.daemon_bin);
  std::string bin = harness_binary().string();
  std::vector<std::string> args = {bin};
  if (!o.resources.empty()) {
    args.push_back("--resources");
    args.push_back(o.resources.string());
  }
  args.push_back("--data");
  args.push_back((o.home / "data").string());
  // These pointers lead into args and env_store, which must not change from here until execve. The
  // child gets just the listed environment, nothing inherited from the test.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec leaves the child only the dup2 copies on 0, 1 and 2. If it also kept in[1],
  // closing in_fd_ would never give it end of file on stdin.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  int err_fd = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err_fd, 2);
    if (::chdir(o.home.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err_fd);
  in_fd_ = in[1];
  out_fd_ = out[0];
  // Started last because read_loop uses out_fd_ at once. The parent's copy of out[1] is already
  // closed, otherwise the loop would never see end of file.
  reader_ = std::thread([this] { read_loop(); });
}

// finish() ends the child, which lets the reader reach end of file and be joined. out_fd_ is
// closed only after that, so the reader can't read from a descriptor number that has been reused.
Harness::~Harness() {
  finish();
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Closing stdin asks the child to leave, and SIGKILL follows if it hasn't within 20 seconds. Both
// members are set to -1 when done, so a test may call this and the destructor may call it again.
void Harness::finish() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  if (pid_ > 0) {
    if (wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 20s)) pid_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
}

void Harness::read_loop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    // One read may hold several lines or part of one. With "a\nb\nc" the inner loop handles a and
    // b, start ends at 4, and the erase below keeps "c" for the next chunk.
    std::size_t start = 0;
    for (;;) {
      auto nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      std::string line = buf.substr(start, nl - start);
      start = nl + 1;
      // With exceptions off, a line that isn't JSON yields a discarded value. It is no object, so
      // it is stored nowhere.
      Json v = Json::parse(line, nullptr, false);
      std::unique_lock lk(mu_);
      if (v.is_object() && v.contains("event")) {
        const Json& ev = v["payload"]["event"];
        // ev refers into v, so the bytes must be collected before v is moved into events_.
        if (ev.is_object() && ev.value("type", "") == "pty_data") {
          std::string& text = live_pty_[v["payload"].value("session_id", "")];
          for (const auto& b : ev["bytes"]) text.push_back(static_cast<char>(b.get<int>()));
        }
        events_.push_back(std::move(v));
        event_texts_.push_back(std::move(line));
      } else if (v.is_object() && v.contains("id") && v["id"].is_number_unsigned()) {
        // The key is copied out before v is moved. A second reply with the same id replaces the
        // first.
        auto key = v["id"].get<std::uint64_t>();
        replies_[key] = {std::move(v), std::move(line)};
      }
      cv_.notify_all();
      // The whole text is searched, so a needle that was printed before the pause was requested
      // still triggers it at the next line. The reset makes it fire once.
      if (pause_ && live_pty_[pause_->id].find(pause_->needle) != std::string::npos) {
        auto length = pause_->length;
        pause_.reset();
        // Sleeping without the lock lets other threads go on sending and looking up results while
        // the unread pipe fills up.
        lk.unlock();
        std::this_thread::sleep_for(length);  // the stimulus: a page that does not read
      }
    }
    buf.erase(0, start);
  }
  // Wakes waiters early, because no further line can satisfy them.
  std::lock_guard lk(mu_);
  finished_ = true;
  cv_.notify_all();
}

// Only the id is drawn under the lock. The loop handles partial writes; if a write fails the id is
// still returned, and the missing reply shows up in wait_reply.
std::uint64_t Harness::send(const std::string& cmd, const Json& args) {
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
  }
  std::string line = shell::json_text(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(in_fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  return id;
}

// Gives a null Json on timeout or when the output ended without this reply. The reply stays
// stored, so reply_text can fetch its raw line afterwards.
Json Harness::wait_reply(std::uint64_t id, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return replies_.contains(id) || finished_; });
  auto it = replies_.find(id);
  return it == replies_.end() ? Json() : it->second.first;
}

std::string Harness::reply_text(std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = replies_.find(id);
  return it == replies_.end() ? std::string() : it->second.second;
}

std::vector<Json> Harness::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<std::string> Harness::event_texts() const {
  std::lock_guard lk(mu_);
  return event_texts_;
}

// pred is asked again after the wait because finished_ can end it unmet. It runs with mu_ held, so
// it should work from the vector it is given.
bool Harness::wait_events(const std::function<bool(const std::vector<Json>&)>& pred, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return pred(events_) || finished_; }) && pred(events_);
}

std::string Harness::live_pty(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = live_pty_.find(id);
  return it == live_pty_.end() ? std::string() : it->second;
}

bool Harness::wait_live_pty(const std::string& id, const std::string& needle, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // The check runs at every line the harness prints; it looks only at what came since its
  // last look (and the needle's length before it), so a flood of megabytes costs it nothing.
  std::size_t from = 0;
  auto found = [&] {
    auto it = live_pty_.find(id);
    if (it == live_pty_.end()) return false;
    const std::string& text = it->second;
    if (text.find(needle, from) != std::string::npos) return true;
    // Steps back by the needle's length less one, to catch a match split across two lines. For a
    // 3-byte needle and 10 bytes of text, from becomes 8, so bytes 8 and 9 can join a new byte 10.
    if (text.size() >= needle.size()) from = text.size() - needle.size() + 1;
    return false;
  };
  cv_.wait_for(lk, limit, [&] { return found() || finished_; });
  return found();
}

void Harness::pause_reading_at(const std::string& id, const std::string& needle, std::chrono::milliseconds pause) {
  std::lock_guard lk(mu_);
  pause_ = Pause{id, needle, pause};
}

std::string Harness::stderr_text() const {
  std::ifstream in(err_file_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string session_event(const std::string& id) {
  return "corvel:session-" + id;
}

std::vector<Json> live_events(const std::vector<Json>& lines, const std::string& id) {
  std::vector<Json> out;
  std::string name = session_event(id);
  for (const auto& l : lines)
    if (l.value("event", "") == name) out.push_back(l["payload"]["event"]);
  return out;
}

std::string pty_text(const std::vector<Json>& events) {
  std::string out;
  for (const auto& e : events)
    if (e.value("type", "") == "pty_data")
      for (const auto& b : e["bytes"]) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

Json spawn_opts(const fs::path& cwd, const std::string& shell) {
  return Json{{"cwd", cwd.string()},
              {"rows", 24},
              {"cols", 80},
              {"shell", shell},
              {"transcript_dir", (cwd / "transcripts").string()}};
}

Json bytes_of(const std::string& text) {
  Json a = Json::array();
  // Going through unsigned char keeps values within 0 to 255: byte 0xC3 becomes 195, not -61.
  for (unsigned char c : text) a.push_back(c);
  return a;
}

// Asks whoever listens on the socket for its pid with a Hello request. Frames other than the reply
// to id 77 are skipped; a failed connect, write or read gives nullopt.
std::optional<pid_t> daemon_pid_at(const std::string& socket) {
  auto fd = protocol::connect_unix(socket);
  if (!fd) return std::nullopt;
  (void)protocol::set_socket_timeouts(fd->get(), 3000ms);
  if (!protocol::write_frame(fd->get(), protocol::ClientFrame{77, protocol::request::Hello{"plugin-test", 3}}))
    return std::nullopt;
  for (;;) {
    auto f = protocol::read_server_frame(fd->get());
    if (!f || !*f) return std::nullopt;
    auto* r = std::get_if<protocol::server::Reply>(&**f);
    if (!r || r->id != 77) continue;
    if (!r->result) return std::nullopt;
    auto* h = std::get_if<protocol::reply::Hello>(&*r->result);
    if (!h) return std::nullopt;
    return static_cast<pid_t>(h->daemon_pid);
  }
}

bool process_gone(pid_t pid) {
  // A killed multi-threaded process shows its leader as a zombie while the other threads
  // (and the descriptors they share) are still going away; gone means one thread left.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return true;
  std::string line, state;
  int threads = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("State:")) state = line;
    // substr(8) drops "Threads:" and stoi skips the blank after it. A zombie leader with 4 threads
    // is not gone yet; with 1 it is.
    if (line.starts_with("Threads:")) threads = std::stoi(line.substr(8));
  }
  return (state.find('Z') != std::string::npos || state.find('X') != std::string::npos) && threads <= 1;
}

void kill_and_wait(pid_t pid) {
  // kill() reads 0 as the caller's own process group and -1 as every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  // waitpid reaps the process if it is our child. For any other it fails, and process_gone
  // decides.
  wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid || process_gone(pid); }, kPatience);
}

// Returns right after the fork, when the socket may not accept yet; wait_listening covers that
// gap. The child stays the caller's to reap, which kill_and_wait does.
pid_t start_daemon(const fs::path& home, const std::string& socket) {
  std::string bin = CORVELD_BIN;
  std::vector<std::string> env_store = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                        "PATH=/usr/bin:/bin", "USER=tester"};
  std::string flag = "--socket", sock = socket;
  std::vector<char*> argv{bin.data(), flag.data(), sock.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

bool wait_listening(const std::string& socket, std::chrono::milliseconds limit) {
  return wait_until([&] { return protocol::connect_unix(socket).has_value(); }, limit, 20ms);
}

// The harness is finished first so that its stderr is complete before it is searched for sanitizer
// reports. Its daemon is then found through the socket.
void DaemonRoad::TearDown() {
  if (h) {
    h->finish();
    EXPECT_EQ(h->stderr_text().find("Sanitizer"), std::string::npos) << h->stderr_text();
  }
  // The plugin leaves its daemon to the idle stop; a test does not wait for that.
  if (auto pid = daemon_pid_at(socket)) kill_and_wait(*pid);
  for (pid_t p : extra_pids) kill_and_wait(p);
}

void DaemonRoad::start(std::optional<std::string> daemon_bin) {
  h = std::make_unique<Harness>(HarnessOptions{tmp.path(), socket, std::move(daemon_bin), tmp / "res"});
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name may itself hold spaces and parentheses, so parsing starts after the last
    // one. "42 (a (b) c) S 7" gives state S and parent 7.
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 2));
    char state = 0;
    pid_t ppid = -1;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

// Sends all 1000 requests before waiting for any reply, so many can be pending at once. expected
// becomes "0000\n" to "0999\n", 5000 bytes, to compare with the returned content of out; on
// failure a message is returned instead.
std::string thousand_concurrent_writes(Harness& h, const std::string& id, const std::filesystem::path& out,
                                       std::string& expected, std::chrono::milliseconds reply_limit) {
  std::vector<std::uint64_t> ids;
  expected.clear();
  for (int i = 0; i < 1000; ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04d\n", i);
    expected += buf;
    ids.push_back(h.send("terminal_write", Json{{"id", id}, {"bytes", bytes_of(buf)}}));
  }
  for (auto rid : ids) {
    Json r = h.wait_reply(rid, reply_limit);
    // Success is an "ok" key holding null. A timeout yields a null Json without that key and so
    // counts as a failure.
    if (!r.contains("ok") || !r["ok"].is_null()) return "write failed: " + r.dump();
  }
  // Byte 4 is Ctrl-D, which a terminal in line mode takes as end of input on an empty line, as
  // here after the last newline.
  h.send("terminal_write", Json{{"id", id}, {"bytes", bytes_of("\x04")}});
  bool exited = h.wait_events([&](const std::vector<Json>& ev) {
    for (const auto& e : live_events(ev, id))
      if (e["type"] == "exited") return true;
    return false;
  });
  if (!exited) return "the session did not exit";
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace corvel::plugin::testkit
