#include <corvel/app/proc.hpp>
#include <corvel/protocol/socket.hpp>

#include <corvel/base/spawn.hpp>
#include <corvel/base/util.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace corvel::app::proc {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Descriptors are owned the one way the wire library owns them.
using Fd = corvel::protocol::UniqueFd;

// A close-on-exec copy of `fd` at 3 or above, so that the child's dup2 onto 0..2 can never
// meet a source that already sits there (a process started with a standard stream closed).
int above_std(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// A pipe whose ends are close-on-exec and at 3 or above; the read end is non-blocking.
bool make_pipe(Fd& read_end, Fd& write_end, int& err) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    err = errno;
    return false;
  }
  int r = above_std(p[0]);
  int w = above_std(p[1]);
  if (r < 0 || w < 0) {
    err = errno;
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    return false;
  }
  read_end = Fd(r);
  write_end = Fd(w);
  int fl = ::fcntl(r, F_GETFL);
  if (fl < 0 || ::fcntl(r, F_SETFL, fl | O_NONBLOCK) != 0) {
    err = errno;
    return false;
  }
  return true;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Reads what `fd` has now. False at end of file (the descriptor is then closed); a failure
// other than "nothing more for now" sets `err` and closes it too.
bool drain_ready(Fd& fd, std::string& into, int& err) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      fd.reset();
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    err = errno;
    fd.reset();
    return false;
  }
}

// Waits at most `wait` for output (or for the child's end when a pidfd is given) and reads
// whatever arrived. A negative `wait` waits without a bound.
void pump(Fd& out, Fd& err_pipe, int pidfd, milliseconds wait, RawOutput& r, int& err) {
  pollfd fds[3];
  int n = 0;
  int out_i = -1, err_i = -1;
  if (out) {
    out_i = n;
    fds[n++] = pollfd{out.get(), POLLIN, 0};
  }
  if (err_pipe) {
    err_i = n;
    fds[n++] = pollfd{err_pipe.get(), POLLIN, 0};
  }
  if (pidfd >= 0) fds[n++] = pollfd{pidfd, POLLIN, 0};
  int timeout = wait.count() < 0 ? -1 : static_cast<int>(wait.count());
  if (n == 0) {
    if (timeout < 0) return;
    timespec ts{timeout / 1000, static_cast<long>(timeout % 1000) * 1'000'000};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return;
  }
  int rc = ::poll(fds, static_cast<nfds_t>(n), timeout);
  if (rc <= 0) return;  // timeout, or interrupted: the caller's loop checks again
  if (out_i >= 0 && fds[out_i].revents) drain_ready(out, r.stdout_bytes, err);
  if (err_i >= 0 && fds[err_i].revents) drain_ready(err_pipe, r.stderr_bytes, err);
}

void set_status(RawOutput& r, int status) {
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.term_signal = WTERMSIG(status);
  }
}

// Reads and drops what a lingering descendant still writes, until it closes the pipes.
void discard_in_background(Fd out, Fd err) try {
  std::thread([out = std::move(out), err = std::move(err)]() mutable {
    char buf[4096];
    for (Fd* fd : {&out, &err}) {
      if (!*fd) continue;
      int fl = ::fcntl(fd->get(), F_GETFL);
      if (fl >= 0) ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
    }
    pollfd fds[2];
    for (;;) {
      int n = 0;
      if (out) fds[n++] = pollfd{out.get(), POLLIN, 0};
      if (err) fds[n++] = pollfd{err.get(), POLLIN, 0};
      if (n == 0) return;
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        Fd& fd = fds[i].fd == out.get() ? out : err;
        ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) fd.reset();
      }
    }
  }).detach();
} catch (...) {
  // No thread: the pipes close here, and a descendant still writing meets a closed pipe.
}

RawOutput failed(int err, bool timed_out = false) {
  RawOutput r;
  r.error = core::os_error_text(err);
  r.timed_out = timed_out;
  return r;
}

}  // namespace

RawOutput run(const Command& cmd, const RunOptions& options) {
  RawOutput r;
  int err = 0;
  Fd out_r, out_w, err_r, err_w;
  if (options.discard_output) {
    out_w = Fd(above_std(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
    if (!out_w) return failed(errno);
    err_w = Fd(::fcntl(out_w.get(), F_DUPFD_CLOEXEC, 3));
    if (!err_w) return failed(errno);
  } else if (!make_pipe(out_r, out_w, err) || !make_pipe(err_r, err_w, err)) {
    return failed(err);
  }
  Fd null_in(above_std(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!null_in) return failed(errno);

  core::ChildSpec spec;
  spec.argv.reserve(cmd.args.size() + 1);
  spec.argv.push_back(cmd.program);
  spec.argv.insert(spec.argv.end(), cmd.args.begin(), cmd.args.end());
  spec.search_path = true;
  spec.env = core::environment_with(cmd.env);
  spec.stdio = {null_in.get(), out_w.get(), err_w.get()};
  if (cmd.cwd) spec.cwd = cmd.cwd->string();
  spec.new_session = true;
  auto spawned = core::spawn_child(spec);
  out_w.reset();
  err_w.reset();
  null_in.reset();
  if (!spawned) return failed(spawned.error());
  const pid_t pid = *spawned;

  Fd pidfd(open_pidfd(pid));
  const auto start = Clock::now();
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::kill(pid, SIGKILL);
      return failed(e);
    }
    milliseconds wait = kPollPeriod;
    if (options.limit) {
      auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      if (elapsed >= *options.limit) {
        ::kill(pid, SIGKILL);
        r.timed_out = true;
        while (::waitpid(pid, &status, 0) < 0) {
          if (errno == EINTR) continue;
          return failed(errno, true);
        }
        break;
      }
      wait = std::min(wait, *options.limit - elapsed);
    } else if (!out_r && !err_r && pidfd) {
      wait = milliseconds(-1);  // only the end is left to wait for, and the pidfd tells it
    }
    pump(out_r, err_r, pidfd.get(), wait, r, err);
    if (!err && options.max_stdout && r.stdout_bytes.size() > *options.max_stdout) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      r.output_cut = true;
      set_status(r, status);
      return r;
    }
    if (err) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return failed(err, r.timed_out);
    }
  }
  set_status(r, status);

  // Collect what is left. The program is gone; a descendant that inherited the pipes may keep
  // them open, so the wait for their end is bounded.
  const auto deadline = Clock::now() + options.drain_grace;
  while (out_r || err_r) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // One last non-blocking read of what is already there.
      if (out_r) drain_ready(out_r, r.stdout_bytes, err);
      if (err_r) drain_ready(err_r, r.stderr_bytes, err);
      r.drain_cut = out_r || err_r;
      if (r.drain_cut) discard_in_background(std::move(out_r), std::move(err_r));
      break;
    }
    pump(out_r, err_r, -1, left, r, err);
    if (err) return failed(err, r.timed_out);
  }
  return r;
}

std::expected<void, std::string> start_detached(const Command& cmd) {
  core::ChildSpec spec;
  spec.argv.push_back(cmd.program);
  spec.argv.insert(spec.argv.end(), cmd.args.begin(), cmd.args.end());
  spec.search_path = true;
  spec.env = core::environment_with(cmd.env);
  spec.stdio = {core::kNullStream, core::kNullStream, core::kNullStream};
  if (cmd.cwd) spec.cwd = cmd.cwd->string();
  spec.new_session = true;
  auto spawned = core::spawn_child(spec);
  if (!spawned) return std::unexpected(core::os_error_text(spawned.error()));
  const pid_t pid = *spawned;
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: reaped here rather than left a zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return {};
}

RunOutput run_with_timeout(const Command& cmd, std::chrono::milliseconds limit) {
  RawOutput raw = run(cmd, RunOptions{.limit = limit});
  RunOutput out;
  out.timed_out = raw.timed_out;
  if (raw.error) {
    out.error = std::move(raw.error);
    return out;
  }
  out.stdout_text = std::string(core::trim_unicode_whitespace(core::utf8_lossy(raw.stdout_bytes)));
  out.stderr_text = std::string(core::trim_unicode_whitespace(core::utf8_lossy(raw.stderr_bytes)));
  out.success = raw.success();
  return out;
}

std::string trimmed_or(std::string_view text, std::string_view fallback) {
  std::string_view t = core::trim_unicode_whitespace(text);
  return std::string(t.empty() ? fallback : t);
}

}  // namespace corvel::app::proc
