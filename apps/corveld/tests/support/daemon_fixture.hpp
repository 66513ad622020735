#pragma once

// Runs the real corveld on a private socket and talks to it as a client.

#include <corvel/protocol/frame.hpp>
#include <corvel/protocol/socket.hpp>
#include <corvel/testkit/wait.hpp>

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvel::testing {

namespace fs = std::filesystem;

// Sanitizer builds run several times slower and keep freed memory back: tests that bound time
// or memory read this.
#if defined(CORVEL_ASAN) || defined(CORVEL_TSAN)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
using corvel::testkit::kPatience;
using corvel::testkit::wait_until;

// A scratch folder with its own HOME and XDG_DATA_HOME, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class DaemonProcess {
 public:
  // Starts build/bin/corveld with `args`, HOME and XDG_DATA_HOME inside `home`, standard
  // error captured to a file.
  // `limits` are set in the child before the daemon starts (resource, soft and hard value).
  DaemonProcess(const fs::path& home, std::vector<std::string> args, std::vector<std::pair<int, rlim_t>> limits = {});
  ~DaemonProcess();

  pid_t pid() const { return pid_; }
  // Waits for the daemon to exit; nullopt on time-out. Returns the exit status.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int sig);
  std::string stderr_text() const;
  // Waits until the socket accepts connections.
  bool wait_listening(const std::string& socket, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  fs::path err_file_;
  bool reaped_ = false;
};

class Client {
 public:
  explicit Client(const std::string& socket);
  bool connected() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

  void send(std::uint64_t id, protocol::DaemonRequest req);
  // The next frame, skipping nothing; nullopt on end of stream or time-out.
  std::optional<protocol::ServerFrame> next(std::chrono::milliseconds limit = kPatience);
  // The next Reply, collecting the events seen before it.
  std::optional<protocol::server::Reply> reply(std::vector<protocol::DaemonEvent>* events = nullptr);
  protocol::ReplyResult call(protocol::DaemonRequest req);
  // Events until `pred` holds for one of them (or time-out): returns whether it did.
  template <typename Pred>
  bool events_until(Pred pred, std::chrono::milliseconds limit = kPatience);

 private:
  protocol::UniqueFd fd_;
  std::uint64_t next_id_ = 1;
};

template <typename Pred>
bool Client::events_until(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!f) return false;
    if (auto* e = std::get_if<protocol::server::Event>(&*f))
      if (pred(e->event)) return true;
  }
  return false;
}

// The bytes of every pty_data in one event's JSON text, appended to `out`; the event type.
std::string event_type(const protocol::DaemonEvent& ev);
void append_pty_bytes(const protocol::DaemonEvent& ev, std::string& out);

core::SpawnOpts shell_opts(const fs::path& cwd, const std::string& shell = "/bin/dash");

// Descriptors, threads and child processes of a running process, from /proc.
struct ProcCounts {
  std::size_t fds = 0;
  std::size_t threads = 0;
  std::vector<pid_t> children;
};
ProcCounts proc_counts(pid_t pid);
bool process_alive(pid_t pid);
// Resident and virtual size of a process, in KiB, from /proc.
std::size_t rss_kib(pid_t pid);
std::size_t vm_kib(pid_t pid);
// Counts a pty_data event's bytes straight from its JSON text ("bytes":[...]); 0 for others.
std::size_t pty_byte_count(const protocol::DaemonEvent& ev);

}  // namespace corvel::testing
