#pragma once

// The application's side of the session daemon: find its socket, start corveld when nothing
// listens, say hello once per process, send each request on a connection of its own, and
// keep one long-lived reader that hands every daemon session's events to the router.

#include <corvel/plugin/event_router.hpp>
#include <corvel/protocol/messages.hpp>
#include <corvel/protocol/socket.hpp>
#include <corvel/shell/host.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace corvel::plugin {

inline constexpr std::uint16_t kPluginProtocolVersion = protocol::PROTOCOL_VERSION;
inline constexpr const char* kPluginClientName = "corvel-plugin";
inline constexpr int kStartProbes = 40;
inline constexpr std::chrono::milliseconds kStartProbeGap{50};
inline constexpr std::chrono::milliseconds kReaderFirstDelay{100};
inline constexpr std::chrono::milliseconds kReaderMaxDelay{5000};
inline constexpr std::chrono::milliseconds kReaderLostPause{250};

struct DaemonClientOptions {
  // Bound of one request's whole exchange (connect, write, reply).
  std::chrono::milliseconds roundtrip_limit{5000};
  // Sending a write's frame may take a second more for every this many bytes. Its answer is
  // not bounded here: the daemon answers once the terminal has taken all of it (or has
  // stalled), which a shell's line editor does slowly, and a write must not be reported
  // failed while it may still run.
  std::size_t write_bytes_per_second = 64u << 10;
  // Bound of one listening probe.
  std::chrono::milliseconds probe_limit{1000};
  // How long a request waits for the event reader to be connected and receiving.
  std::chrono::milliseconds reader_ready_limit{1000};
  // Where the running executable lives; default: the folder of /proc/self/exe.
  std::optional<std::filesystem::path> executable_dir;
  // The development tree's root; default: recorded when the plugin was built.
  std::optional<std::filesystem::path> dev_root;
};

struct NoDaemon {};
struct DaemonFailure {
  std::string text;
};
// The daemon's reply, no daemon (nothing listens and none could be started: not an error),
// or an error text.
using DaemonOutcome = std::variant<protocol::DaemonReply, NoDaemon, DaemonFailure>;

// The two executable names of a base name: itself, and with the target suffix.
std::vector<std::string> binary_names(const std::string& base);

// One connection attempt; closed at once and nothing sent.
bool daemon_is_listening(const std::string& path, std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

// Probes a daemon just started until it listens, kStartProbes times kStartProbeGap apart.
bool await_daemon(const std::string& path, std::chrono::milliseconds probe_limit);

// A connection to the daemon whose peer runs as our own uid; reads and writes bounded by
// `limit` (zero: no bound). Errors read "<system error>" or "peer uid X does not match uid Y".
std::expected<protocol::UniqueFd, std::string> connect_daemon(const std::string& path, std::chrono::milliseconds limit);

// One request on a connection of its own. When the reply does not come within the limit
// and `on_timeout` is given, the connection (request sent, reply still owed) is handed to it
// instead of being closed. A Write sent whole waits for its reply, or for the connection's
// end, without a limit.
std::expected<protocol::DaemonReply, std::string> daemon_roundtrip(
    const std::string& path, std::uint64_t id, const protocol::DaemonRequest& request, std::chrono::milliseconds limit,
    const std::function<void(protocol::UniqueFd)>& on_timeout = {});

// Whether the process `pid` has ended (gone, or a zombie nobody has reaped yet).
bool process_ended(pid_t pid);

class DaemonClient {
 public:
  DaemonClient(std::shared_ptr<EventRouter> router, shell::Host& host, DaemonClientOptions options = {});
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  // `daemon` receives the number of the daemon the event reader was connected to when the
  // request went out (0: none yet), the one a spawned session belongs to.
  DaemonOutcome ensure_daemon(const protocol::DaemonRequest& request, std::uint64_t* daemon = nullptr);

  // Called on the event reader's thread, with the number ensure_daemon gave, once the reader
  // finds that daemon gone: ended, or replaced at the socket by another process. Set before
  // the first request.
  void on_daemon_lost(std::function<void(std::uint64_t daemon)> fn) { on_lost_ = std::move(fn); }

  // The candidate executables, in order (existing or not).
  std::vector<std::filesystem::path> daemon_candidates() const;

  std::expected<void, std::string> daemon_hello(const std::string& path);
  void spawn_daemon_event_pump(const std::string& path);

  // Ends the event reader (for an orderly teardown; the application itself never calls it).
  void stop();

  const std::shared_ptr<EventRouter>& router() const { return router_; }
  std::uint64_t peek_next_request_id() const { return next_request_id_.load(); }
  bool hello_verified() const { return hello_verified_.load(std::memory_order_acquire); }
  bool reader_started() const { return reader_started_.load(); }
  std::optional<pid_t> daemon_child() const;

 private:
  std::uint64_t take_request_id() { return next_request_id_.fetch_add(1); }
  std::chrono::milliseconds limit_for(const protocol::DaemonRequest& request) const;
  // The first candidate that is a regular file.
  std::optional<std::filesystem::path> find_daemon_binary() const;
  // Starts corveld at `path` unless the one started before is still running. Nothing when
  // a daemon of ours is coming up; else the outcome to answer with (NoDaemon when there is
  // none to start).
  std::optional<DaemonOutcome> start_daemon(const std::string& path);
  // A spawn whose reply did not come in time may still be carried out: its reply is awaited
  // on its own thread, and the session it names is killed.
  void watch_late_spawn(std::string path, std::uint64_t id, protocol::UniqueFd fd);
  void event_pump(std::string path);
  // The reader's view of which daemon serves it; see event_pump.
  void daemon_seen(pid_t pid);
  void check_lost();
  // Sleeps `d` unless stopped or kicked; false once stopped.
  bool pump_sleep(std::chrono::milliseconds d);
  void wait_reader_ready();

  std::shared_ptr<EventRouter> router_;
  std::atomic<std::uint64_t> next_request_id_{1};
  mutable std::mutex child_mu_;
  std::optional<pid_t> daemon_child_;
  std::atomic<bool> hello_verified_{false};
  std::atomic<bool> reader_started_{false};

  shell::Host& host_;
  DaemonClientOptions options_;

  // Event reader state.
  mutable std::mutex pump_mu_;
  std::condition_variable pump_cv_;
  bool stopping_ = false;
  bool kicked_ = false;
  bool ready_ = false;
  int pump_fd_ = -1;
  std::thread pump_;
  std::vector<int> late_fds_;  // connections of late spawns, shut down by stop()
  int late_watchers_ = 0;
  std::condition_variable late_cv_;

  // The daemon the reader is connected to (by number, counted from 1, and pid), and the one
  // it lost and has not yet settled: found gone, or found again.
  std::function<void(std::uint64_t)> on_lost_;
  std::atomic<std::uint64_t> daemon_number_{0};
  pid_t daemon_pid_ = 0;
  pid_t lost_pid_ = 0;
  std::uint64_t lost_number_ = 0;
};

}  // namespace corvel::plugin
