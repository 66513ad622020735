#include <corvel/daemon/server.hpp>

#include <corvel/base/paths.hpp>
#include <corvel/base/util.hpp>
#include <corvel/daemon/connection.hpp>
#include <corvel/protocol/frame.hpp>
#include <corvel/protocol/socket.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

namespace corvel::daemon {
namespace {

using Clock = std::chrono::steady_clock;

std::string display(const std::string& path) {
  return core::utf8_lossy(path);
}

ErrorReport with_cause(std::string message, int err) {
  return ErrorReport{std::move(message), core::os_error_text(err)};
}

// SIGINT and SIGTERM reach the loop through this pipe; the handler does nothing else.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

std::optional<int> install_signal_pipe() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0) return errno;
  return std::nullopt;
}

// Held from the stale check through the bind, so two daemons starting at once cannot remove
// each other's fresh socket. The lock must be one that only this user can take: a private
// socket folder is locked itself, but in a shared folder (the /tmp fallback) anyone could
// hold that lock, so a file in this user's own data folder is locked instead. The wait is
// bounded either way.
class StartLock {
 public:
  // An error text when the lock stayed taken for the whole wait.
  std::optional<std::string> take(const std::string& folder) {
    const std::string dir = folder.empty() ? "." : folder;
    struct stat st;
    bool private_dir = ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                       (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (private_dir) {
      path_ = dir;
      fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else if (auto data = core::app_data_dir(protocol::kAppIdentifier); data && !core::create_private_dirs(*data)) {
      path_ = (*data / kStartLockName).string();
      fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    // No lock to be had: the preflight still refuses a daemon that answers.
    if (fd_ < 0) return std::nullopt;
    auto deadline = Clock::now() + kStartLockWait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
      if (Clock::now() >= deadline)
        return "start-up lock " + display(path_) + " still held after " + std::to_string(kStartLockWait.count()) +
               " ms; another corveld may be starting";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  ~StartLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// What a load leaves free in the heap goes back to the system once the load has fallen:
// the allocator keeps freed memory for reuse, in every arena, for as long as the process
// lives, and a daemon lives for days. Trimming walks the free lists with the arenas locked
// and the pages it returns are faulted in again on their next use, so it is done only when
// the load has clearly gone: the sessions down to at most half of their peak since the last
// trim (or none left), looked at every few ticks. A session counts until the last of its
// events has left it, not from its kill: what a killed session had queued is freed only then.
class HeapTrimmer {
 public:
  void tick(std::size_t sessions) {
    peak_ = std::max(peak_, sessions);
    if (++ticks_ < kEvery) return;
    ticks_ = 0;
    if (peak_ == 0 || sessions > peak_ / 2) return;
    ::malloc_trim(0);
    peak_ = sessions;
  }

 private:
  static constexpr int kEvery = 5;
  int ticks_ = 0;
  std::size_t peak_ = 0;
};

bool is_resource_shortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

std::string silence_text() {
  return "no answer within " + std::to_string(kPreflightLimit.count()) + " ms";
}

}  // namespace

std::string ErrorReport::to_string() const {
  std::string out = "Error: " + message + "\n";
  if (cause) out += "\nCaused by:\n    " + *cause + "\n";
  return out;
}

ErrorReport preflight_probe(const std::string& path, int fd) {
  const std::string p = display(path);
  protocol::ClientFrame hello{1, protocol::request::Hello{std::string(kPreflightClient), protocol::PROTOCOL_VERSION}};
  if (auto sent = protocol::write_frame(fd, hello); !sent) {
    std::string why = sent.error().timed_out() ? silence_text() : sent.error().to_string();
    return {"daemon at " + p + " did not respond to hello probe: " + why, std::nullopt};
  }
  auto frame = protocol::read_server_frame(fd);
  if (!frame) {
    std::string why = frame.error().timed_out() ? silence_text() : frame.error().to_string();
    return {"daemon at " + p + " did not respond to hello probe: " + why, std::nullopt};
  }
  if (!*frame || std::holds_alternative<protocol::server::Event>(**frame))
    return {"daemon at " + p + " closed connection during hello probe", std::nullopt};
  const auto& reply = std::get<protocol::server::Reply>(**frame);
  if (!reply.result) {
    return {"daemon at " + p +
                " rejected hello probe: " + std::string(protocol::daemon_error_code_name(reply.result.error().code)) +
                ": " + reply.result.error().message,
            std::nullopt};
  }
  if (auto* h = std::get_if<protocol::reply::Hello>(&*reply.result)) {
    if (h->protocol_version == protocol::PROTOCOL_VERSION)
      return {"corveld already appears to be running at " + p, std::nullopt};
    return {"daemon at " + p + " reports incompatible PROTOCOL_VERSION " + std::to_string(h->protocol_version) +
                " (expected " + std::to_string(protocol::PROTOCOL_VERSION) + "); restart the daemon",
            std::nullopt};
  }
  return {"daemon at " + p + " returned unexpected hello response: " + protocol::debug_string(*reply.result),
          std::nullopt};
}

namespace {

// The socket this daemon listens on, and what it bound (so that stopping removes only its own
// socket file, never one that a newer daemon has put in its place).
struct ClaimedSocket {
  protocol::UniqueFd listener;
  struct stat bound {};
};

// Takes the socket path: refuses while another daemon answers there, replaces a stale socket,
// binds and listens, owner-only.
std::expected<ClaimedSocket, ErrorReport> claim_socket(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string p = display(path);
  std::string parent = fs::path(path).parent_path().string();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(with_cause("create socket directory " + display(parent), ec.value()));
  }

  ClaimedSocket claimed;
  {
    StartLock lock;
    if (auto busy = lock.take(parent)) return std::unexpected(ErrorReport{*busy, std::nullopt});
    struct stat st;
    // An empty path goes straight to the bind, which refuses it (Linux would otherwise bind
    // an abstract address).
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode))
        return std::unexpected(ErrorReport{"daemon socket path exists and is not a Unix socket: " + p, std::nullopt});
      auto deadline = Clock::now() + kPreflightLimit;
      auto conn = protocol::connect_unix(path, kPreflightLimit);
      if (conn) {
        // The connect and the probe share one budget.
        (void)protocol::set_socket_deadline(conn->get(), deadline);
        return std::unexpected(preflight_probe(path, conn->get()));
      }
      // A bounded connect that found no room in the backlog in time fails with EAGAIN.
      const int err = conn.error().code == EAGAIN ? ETIMEDOUT : conn.error().code;
      if (err == ECONNREFUSED) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
          return std::unexpected(with_cause("remove stale socket " + p, errno));
      } else if (err != ENOENT) {
        std::string why = err == ETIMEDOUT ? silence_text() : core::os_error_text(err);
        return std::unexpected(
            ErrorReport{"daemon socket exists but could not connect to " + p + ": " + why, std::nullopt});
      }
    } else if (!path.empty() && errno != ENOENT) {
      return std::unexpected(with_cause("inspect daemon socket path " + p, errno));
    }

    auto l = protocol::listen_unix(path);
    if (!l) return std::unexpected(ErrorReport{"bind socket " + p, l.error().text});
    claimed.listener = std::move(*l);
    if (::stat(path.c_str(), &claimed.bound) != 0) claimed.bound = {};
  }
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(with_cause("chmod socket " + p, errno));
  return claimed;
}

// Accepts connections, ticks and stops: on SIGTERM, SIGINT or once no client has been
// connected for the idle limit.
std::expected<void, ErrorReport> serve_loop(const std::string& path, const ClaimedSocket& claimed,
                                            const std::shared_ptr<DaemonRegistry>& registry) {
  const protocol::UniqueFd& listener = claimed.listener;
  const struct stat& bound = claimed.bound;

  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  bool client_seen = false;
  // The first tick that found no live connection; unset (idle_since_set false) otherwise.
  Clock::time_point idle_since{};
  bool idle_since_set = false;
  Clock::time_point next_tick = Clock::now();
  std::minstd_rand rng(std::random_device{}());

  HeapTrimmer trimmer;
  auto orderly_stop = [&] {
    registry->kill_all();
    struct stat now;
    if (::lstat(path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == bound.st_dev &&
        now.st_ino == bound.st_ino)
      ::unlink(path.c_str());
    return std::expected<void, ErrorReport>{};
  };
  // Until this instant the listener rests: accepting failed for want of descriptors or
  // memory, and the pending connection would make every poll return at once.
  Clock::time_point accept_rest_until{};
  bool accept_failing = false, refusing = false;

  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
    const bool resting = Clock::now() < accept_rest_until;
    if (resting) {
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(accept_rest_until - Clock::now()).count();
      wait = std::min<long long>(wait, rest + 1);
    }
    pollfd fds[2] = {{resting ? -1 : listener.get(), POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::max<long long>(wait, 0)));
    if (n < 0 && errno != EINTR) return std::unexpected(ErrorReport{core::os_error_text(errno), std::nullopt});
    bool tick_due = Clock::now() >= next_tick;
    bool accept_ready = n > 0 && (fds[0].revents & POLLIN);
    bool signal_ready = n > 0 && (fds[1].revents & POLLIN);

    // One source per pass, starting at a random one, so none can starve the others.
    int start = static_cast<int>(rng() % 3);
    for (int k = 0; k < 3; ++k) {
      int src = (start + k) % 3;
      if (src == 0 && accept_ready) {
        auto conn = protocol::accept_unix(listener.get());
        if (!conn) {
          const int err = conn.error().code;
          if (err == EAGAIN || err == EINTR) break;
          if (is_resource_shortage(err)) {
            // Out of descriptors or memory: the daemon and its shells go on; the connection
            // waits in the backlog until something is freed.
            if (!std::exchange(accept_failing, true))
              std::fprintf(stderr, "[corveld] WARN accepting a connection failed: %s; retrying\n",
                           conn.error().text.c_str());
            accept_rest_until = Clock::now() + kAcceptRest;
            break;
          }
          return std::unexpected(ErrorReport{conn.error().text, std::nullopt});
        }
        accept_failing = false;
        client_seen = true;
        idle_since_set = false;
        // At the bound a connection that has never spoken gives up its place: silent ones
        // cannot lock clients out. The one shut down ends at once, so the count comes back.
        if (live->load() >= kMaxConnections &&
            (live->load() >= 2 * kMaxConnections || !evict_oldest_silent_connection())) {
          if (!std::exchange(refusing, true))
            std::fprintf(stderr, "[corveld] WARN %zu connections already served; refusing more\n", kMaxConnections);
          break;  // closing the stream refuses it
        }
        refusing = false;
        live->fetch_add(1);
        if (!start_connection(std::move(*conn), registry, live) && !std::exchange(accept_failing, true))
          std::fprintf(stderr, "[corveld] WARN could not start a connection thread; connection closed\n");
        break;
      }
      if (src == 1 && tick_due) {
        next_tick = Clock::now() + kTickPeriod;  // a late tick delays the following ones
        close_silent_connections(Clock::now() - kFirstFrameLimit);
        trimmer.tick(registry->forwarding());
        if (!client_seen) break;
        if (live->load() != 0) {
          idle_since_set = false;
          break;
        }
        auto now = Clock::now();
        if (!idle_since_set) {
          idle_since = now;
          idle_since_set = true;
        }
        if (now - idle_since >= kIdleLimit) {
          std::fprintf(stderr, "[corveld] no clients for %llds; killing sessions and exiting\n",
                       static_cast<long long>(kIdleLimit.count()));
          return orderly_stop();
        }
        break;
      }
      if (src == 2 && signal_ready) {
        return orderly_stop();
      }
    }
  }
}

}  // namespace

std::expected<void, ErrorReport> serve(const std::string& path, std::shared_ptr<DaemonRegistry> registry) {
  // The handlers go in before the socket can be seen: a SIGTERM sent as soon as the path
  // answers must stop the daemon in order, not kill it with the socket left behind.
  if (auto err = install_signal_pipe()) return std::unexpected(with_cause("install SIGTERM handler", *err));
  auto claimed = claim_socket(path);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  return serve_loop(path, *claimed, registry);
}

namespace {

// True when the environment sets glibc's arena bound to a number it takes (a positive one).
bool arena_bound_from_environment() {
  auto positive = [](std::string_view v) {
    return !v.empty() && v.size() < 20 && v.find_first_not_of("0123456789") == std::string_view::npos &&
           v.find_first_not_of('0') != std::string_view::npos;
  };
  if (const char* v = std::getenv("MALLOC_ARENA_MAX"); v && positive(v)) return true;
  // GLIBC_TUNABLES=name=value:name=value
  const char* t = std::getenv("GLIBC_TUNABLES");
  if (!t) return false;
  constexpr std::string_view kName = "glibc.malloc.arena_max=";
  std::string_view rest(t);
  bool found = false;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    std::string_view item = rest.substr(0, colon);
    if (item.starts_with(kName)) {
      std::string_view value = item.substr(kName.size());
      found = positive(value);  // the last setting counts
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return found;
}

}  // namespace

int run_daemon(const std::vector<std::string>& args) {
  // A write to a socket whose peer is gone must fail, not end the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  // Every session and connection has threads of its own, and the allocator would give each
  // thread that allocates an arena of its own (up to eight per core): memory freed after a
  // load then stays spread over dozens of arenas, each holding on to its own free pages.
  // A bound the user gave (MALLOC_ARENA_MAX, or the tunable) wins: glibc reads it at start-up,
  // and a mallopt now would replace it.
  if (!arena_bound_from_environment()) ::mallopt(M_ARENA_MAX, kMallocArenas);
  std::string path = protocol::daemon_socket_path(args);
  auto result = serve(path, DaemonRegistry::create());
  if (!result) {
    std::fputs(result.error().to_string().c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace corvel::daemon
