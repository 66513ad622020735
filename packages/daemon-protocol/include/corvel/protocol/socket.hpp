#pragma once

// What the daemon and the application share about the daemon's Unix-domain socket: where
// it lives, how to open it, and who is on the other end.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvel::protocol {

// The longest path a socket address holds (107 bytes on Linux), with room for the NUL.
inline constexpr std::size_t kMaxSocketPathLen = sizeof(sockaddr_un::sun_path) - 1;

inline constexpr std::string_view kAppIdentifier = "com.tarvo.osmira";
inline constexpr std::string_view kSocketFileName = "corveld.sock";
inline constexpr std::string_view kSocketFolderName = "sock";

// An owned descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A system call's failure: errno, and the text messages show ("<message> (os error N)").
// Paths a socket address cannot hold are refused before any call, with EINVAL (empty path,
// NUL byte) or ENAMETOOLONG and a text that names the problem.
struct SysError {
  int code = 0;
  std::string text;
  static SysError from_errno(int err);
};

// The socket address of `path`, refusing what would silently become something else: an
// empty path (Linux would autobind an abstract name), an embedded NUL (an abstract or
// truncated name), or a path longer than kMaxSocketPathLen.
std::expected<std::pair<sockaddr_un, socklen_t>, SysError> unix_socket_address(std::string_view path);

// A connected stream socket (close-on-exec, blocking).
std::expected<UniqueFd, SysError> connect_unix(std::string_view path);
// The same with every blocking step bounded by `limit`: the connect's wait for room in a
// listener's full backlog (a connect that runs into it fails with EAGAIN) and, through
// set_socket_timeouts, every later send and receive. Zero sets no bound.
std::expected<UniqueFd, SysError> connect_unix(std::string_view path, std::chrono::milliseconds limit);
// Connects the stream socket `fd`, made by the caller so that options set beforehand (a
// send time-out bounds a connect to a listener whose backlog is full) apply to the connect
// itself. Paths are refused as by unix_socket_address.
std::expected<void, SysError> connect_unix_fd(int fd, std::string_view path);
// A bound, listening stream socket (close-on-exec, blocking), with the system's backlog.
std::expected<UniqueFd, SysError> listen_unix(std::string_view path);
// The next connection (close-on-exec, blocking); retries EINTR and ECONNABORTED.
std::expected<UniqueFd, SysError> accept_unix(int listen_fd);

// Bounds every blocking read and write on `fd` (SO_RCVTIMEO, SO_SNDTIMEO); a frame call that
// runs into the bound fails with Io EAGAIN ("Resource temporarily unavailable"). Zero
// removes the bound.
std::expected<void, SysError> set_socket_timeouts(int fd, std::chrono::milliseconds limit);
// Bounds every blocking read and write on `fd` by the time left until `deadline`, at least
// 1 ms (a bound of zero would remove it), so that several steps share one budget.
std::expected<void, SysError> set_socket_deadline(int fd, std::chrono::steady_clock::time_point deadline);

// The effective uid of the process on the other end (SO_PEERCRED).
std::expected<uid_t, SysError> peer_uid(int fd);

// Admits only a peer running as our own effective uid. Errors:
//   "getpeereid failed: <system error>"
//   "peer uid <peer> does not match <self> uid <own>"   (self: "daemon" or "client"; an
//   empty self leaves the word out: "does not match uid <own>")
std::expected<void, std::string> enforce_peer_uid(int fd, std::string_view self = "daemon");

// ---- socket path rules ------------------------------------------------------------------

// `folder` joined with "corveld.sock".
std::string daemon_socket_in(std::string_view folder);

// The daemon's command line (arguments after the program name): the argument after the
// first "--socket" that has one, taken verbatim.
std::optional<std::string> socket_from_args(std::span<const std::string> args);

// The daemon's default rule, first that applies:
//  1. the application data folder is known from the environment (XDG_DATA_HOME, HOME):
//     <data>/sock, created (mode 0700) and set to 0700 on every call; on failure the line
//     "[corveld] WARN could not create socket dir <folder>: <error>" goes to standard
//     error and the next rule is tried;
//  2. XDG_RUNTIME_DIR set: $XDG_RUNTIME_DIR/corveld.sock;
//  3. "/tmp/corveld-" + USER (or "unknown" when unset or not UTF-8) + ".sock".
std::string daemon_default_socket_path();

// The daemon's whole rule: "--socket" argument, then CORVELD_SOCKET (any value), then the
// default rule.
std::string daemon_socket_path(std::span<const std::string> args);

// The application's rule, first that applies:
//  1. CORVELD_SOCKET, if set and UTF-8; 2. CORVEL_DAEMON_SOCKET, if set and UTF-8;
//  3. the data folder known from the environment: <data>/sock/corveld.sock, the folder
//     created and set to 0700, failures ignored;
//  4. $XDG_RUNTIME_DIR/corveld.sock;
//  5. "/tmp/corveld-" + USER (or "default") + ".sock", only if something exists there;
//  6. the data folder from the password database, joined with "corveld.sock";
//  7. the path of rule 5 after all.
std::string app_socket_path();

}  // namespace corvel::protocol
