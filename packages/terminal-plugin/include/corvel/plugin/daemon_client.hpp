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

// A connection to the daemon whose peer runs as our own uid; reads and writes bounded by
// `limit` (zero: no bound). Errors read "<system error>" or "peer uid X does not match uid Y".
std::expected<protocol::UniqueFd, std::string> connect_daemon(const std::string& path,
                                                              std::chrono::milliseconds limit);

// One request on a connection of its own.
std::expected<protocol::DaemonReply, std::string> daemon_roundtrip(const std::string& path, std::uint64_t id,
                                                                   const protocol::DaemonRequest& request,
                                                                   std::chrono::milliseconds limit);

class DaemonClient {
 public:
  DaemonClient(std::shared_ptr<EventRouter> router, shell::Host& host, DaemonClientOptions options = {});
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  DaemonOutcome ensure_daemon(const protocol::DaemonRequest& request);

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
  bool reader_ready() const;
  std::optional<pid_t> daemon_child() const;

 private:
  std::uint64_t take_request_id() { return next_request_id_.fetch_add(1); }
  void event_pump(std::string path);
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
};

}  // namespace corvel::plugin
