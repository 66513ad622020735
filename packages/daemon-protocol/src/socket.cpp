/*
 * Opens, accepts and checks Unix stream sockets, and works out which path the socket lives at.
 * Connecting and listening both go through one address builder, so a path is held to the same
 * limits on either side. Descriptors made here are close-on-exec and handed back in a UniqueFd,
 * and system failures come back as SysError. The path functions try explicit settings first, then
 * folders named by the environment, and may create the data folder on the way.
 */
#include <corvel/protocol/socket.hpp>

#include <corvel/base/paths.hpp>
#include <corvel/base/util.hpp>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvel::protocol {
namespace {

const char* env(const char* name) {
  return std::getenv(name);
}

std::optional<std::string> utf8_env(const char* name) {
  const char* v = env(name);
  if (!v || !core::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The data folder, when the environment names it (an absolute XDG_DATA_HOME, or a HOME).
// The password database's home is left to the application's last rule.
std::optional<std::string> data_dir_from_env() {
  const char* xdg = env("XDG_DATA_HOME");
  const char* home = env("HOME");
  // A relative XDG_DATA_HOME does not count: with the value "share" and no HOME, the result is
  // nullopt and callers move on to their next choice.
  bool named = (xdg && xdg[0] == '/') || (home && home[0] != '\0');
  if (!named) return std::nullopt;
  auto dir = core::app_data_dir(kAppIdentifier);
  if (!dir) return std::nullopt;
  return dir->string();
}

// Adds a slash only where one is lacking, so "/run/a" and "/run/a/" give the same path. An empty
// folder yields the bare name, which is a relative path.
std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// Repeats only after a signal. Any other outcome ends the loop and is not passed on to the caller.
void chmod_retrying(const std::string& path, mode_t mode) {
  while (::chmod(path.c_str(), mode) != 0 && errno == EINTR) {
  }
}

std::string tmp_socket_path(std::string_view user) {
  return "/tmp/corveld-" + std::string(user) + ".sock";
}

}  // namespace

// Takes ownership of fd and closes the one held before; a negative number means none is held. Do
// not pass the descriptor already held, since it would be closed and then kept.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

SysError SysError::from_errno(int err) {
  return SysError{err, core::os_error_text(err)};
}

std::expected<std::pair<sockaddr_un, socklen_t>, SysError> unix_socket_address(std::string_view path) {
  if (path.empty()) return std::unexpected(SysError{EINVAL, "socket path is empty"});
  // The kernel reads a leading NUL as an abstract name and ends a file path at the first NUL, so
  // such a path would reach a different socket than the one asked for.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(SysError{EINVAL, "socket path contains a NUL byte"});
  }
  if (path.size() > kMaxSocketPathLen) {
    return std::unexpected(SysError{ENAMETOOLONG, "socket path is " + std::to_string(path.size()) +
                                                      " bytes long; a Unix socket address holds at most " +
                                                      std::to_string(kMaxSocketPathLen)});
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The extra byte counts the terminating NUL, which the zeroed addr already supplies because
  // memcpy copies only the path. With sun_path at offset 2, as on Linux, a 20-byte path gives 23.
  // This needs kMaxSocketPathLen to stay below the size of sun_path.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return std::pair{addr, len};
}

std::expected<UniqueFd, SysError> connect_unix(std::string_view path) {
  // Checks the path before a socket is made, so a bad one is reported without using a descriptor.
  // connect_unix_fd builds the address again for the call itself.
  if (auto addr = unix_socket_address(path); !addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(SysError::from_errno(errno));
  if (auto r = connect_unix_fd(fd.get(), path); !r) return std::unexpected(r.error());
  return fd;
}

std::expected<UniqueFd, SysError> connect_unix(std::string_view path, std::chrono::milliseconds limit) {
  if (auto addr = unix_socket_address(path); !addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(SysError::from_errno(errno));
  // A Unix connect waits for room in the listener's backlog for as long as the send
  // time-out allows, so the bound goes on before the connect.
  if (limit.count() > 0) {
    // The limit stays on the socket after connecting, so it bounds later reads and writes too,
    // until it is set anew. A limit of zero or less skips this step.
    if (auto t = set_socket_timeouts(fd.get(), limit); !t) return std::unexpected(t.error());
  }
  if (auto r = connect_unix_fd(fd.get(), path); !r) return std::unexpected(r.error());
  return fd;
}

// Works on a descriptor the caller already has and does not close it on failure, so ownership
// stays with the caller.
std::expected<void, SysError> connect_unix_fd(int fd, std::string_view path) {
  auto addr = unix_socket_address(path);
  if (!addr) return std::unexpected(addr.error());
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr->first);
  if (::connect(fd, sa, addr->second) == 0) return {};
  int err = errno;
  // An interrupted connect keeps going in the background; wait for its outcome instead
  // of starting a second one.
  if (err != EINTR) return std::unexpected(SysError::from_errno(err));
  for (;;) {
    if (::connect(fd, sa, addr->second) == 0) return {};
    err = errno;
    // Being already connected means the interrupted attempt has succeeded. Only this loop reads it
    // that way; from the first connect above it is returned as an error.
    if (err == EISCONN) return {};
    if (err == EINTR || err == EALREADY || err == EINPROGRESS) continue;
    return std::unexpected(SysError::from_errno(err));
  }
}

std::expected<UniqueFd, SysError> listen_unix(std::string_view path) {
  auto addr = unix_socket_address(path);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(SysError::from_errno(errno));
  // Binding creates the socket's file and fails with EADDRINUSE if something already exists at the
  // path. Nothing here removes an old file, so that is up to the caller.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0) {
    return std::unexpected(SysError::from_errno(errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(SysError::from_errno(errno));
  return fd;
}

std::expected<UniqueFd, SysError> accept_unix(int listen_fd) {
  for (;;) {
    // The close-on-exec flag is set in the same call, which leaves no moment in which another
    // thread's fork and exec could inherit the connection.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    // A peer that gave up before we got to it is no failure of the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::unexpected(SysError::from_errno(errno));
  }
}

std::expected<void, SysError> set_socket_timeouts(int fd, std::chrono::milliseconds limit) {
  auto ms = limit.count() < 0 ? 0 : limit.count();
  // Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. Zero
  // tells the kernel to wait without bound, and negative limits were turned into zero above.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) return std::unexpected(SysError::from_errno(errno));
  }
  return {};
}

std::expected<void, SysError> set_socket_deadline(int fd, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // At least 1 ms is kept because zero would switch the time-out off: with 0.4 ms left the cast
  // gives 0, and a passed deadline gives a negative number. The kernel applies the limit to each
  // call separately, so a series of reads needs this set again before each one.
  return set_socket_timeouts(fd, std::max(left, std::chrono::milliseconds(1)));
}

std::expected<uid_t, SysError> peer_uid(int fd) {
  // On Linux these credentials were recorded when the connection was made, so a later change of
  // user in the peer does not show here.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(SysError::from_errno(errno));
  }
  return cred.uid;
}

// Accepts only a peer with this process's effective uid. The self argument affects just the
// wording: with "corveld" it reads "peer uid 1001 does not match corveld uid 1000".
std::expected<void, std::string> enforce_peer_uid(int fd, std::string_view self) {
  auto peer = peer_uid(fd);
  if (!peer) return std::unexpected("getpeereid failed: " + peer.error().text);
  uid_t own = ::geteuid();
  if (*peer != own) {
    std::string who = self.empty() ? std::string() : std::string(self) + " ";
    return std::unexpected("peer uid " + std::to_string(*peer) + " does not match " + who + "uid " +
                           std::to_string(own));
  }
  return {};
}

std::string daemon_socket_in(std::string_view folder) {
  return join(folder, kSocketFileName);
}

std::optional<std::string> socket_from_args(std::span<const std::string> args) {
  // Stops one short of the end, so a final --socket without a value is ignored. The first match
  // wins, and the argument after it is taken as it stands, even if it looks like an option.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--socket") return args[i + 1];
  }
  return std::nullopt;
}

std::string daemon_default_socket_path() {
  if (auto data = data_dir_from_env()) {
    std::string folder = join(*data, kSocketFolderName);
    if (auto err = core::create_private_dirs(folder)) {
      // After this warning control leaves the block and goes on to the runtime folder and then
      // /tmp, so a failed folder does not end the search.
      std::fprintf(stderr, "[corveld] WARN could not create socket dir %s: %s\n", core::utf8_lossy(folder).c_str(),
                   core::os_error_text(err.value()).c_str());
    } else {
      // An existing folder may have been made looser by hand; the socket's privacy rests on it.
      chmod_retrying(folder, 0700);
      return daemon_socket_in(folder);
    }
  }
  if (const char* run = env("XDG_RUNTIME_DIR")) return daemon_socket_in(run);
  auto user = utf8_env("USER");
  return tmp_socket_path(user ? *user : "unknown");
}

// The argument beats the environment variable, which beats the default. Only the default touches
// the file system, so an explicit path creates no folder.
std::string daemon_socket_path(std::span<const std::string> args) {
  if (auto p = socket_from_args(args)) return *p;
  if (const char* v = env("CORVELD_SOCKET")) return v;
  return daemon_default_socket_path();
}

std::string app_socket_path() {
  if (auto v = utf8_env("CORVELD_SOCKET")) return *v;
  if (auto v = utf8_env("CORVEL_DAEMON_SOCKET")) return *v;
  if (auto data = data_dir_from_env()) {
    // Builds the same folder path as daemon_default_socket_path. Change the two together, or the
    // same environment will lead them to different sockets.
    std::string folder = join(*data, kSocketFolderName);
    (void)core::create_private_dirs(folder);
    chmod_retrying(folder, 0700);
    return daemon_socket_in(folder);
  }
  if (const char* run = env("XDG_RUNTIME_DIR")) return daemon_socket_in(run);
  auto user = utf8_env("USER");
  std::string tmp = tmp_socket_path(user ? *user : "default");
  struct stat st;
  // The /tmp path is chosen at this point only if something exists there. Otherwise the
  // application's data folder is used, and /tmp comes back as the last resort when that folder
  // cannot be determined.
  if (::stat(tmp.c_str(), &st) == 0) return tmp;
  if (auto dir = core::app_data_dir(kAppIdentifier)) return daemon_socket_in(dir->string());
  return tmp;
}

}  // namespace corvel::protocol
