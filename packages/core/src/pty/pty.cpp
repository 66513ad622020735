// The pseudo-terminal mechanism: open the pair, start the child on it, read its output on a
// thread of its own, and reap it. What the child runs, and with what, is decided by
// spawn_policy.cpp before any of this starts.

#include <corvel/base/util.hpp>
#include <corvel/core/grid.hpp>
#include <corvel/core/pty.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <tuple>

namespace corvel::core {
namespace {

constexpr std::size_t kReadSize = 4096;
// Reads taken one after another, without a poll between them, while the terminal has more:
// they go to the consumer together, which is woken once for them. Bounds what the reader
// holds beside the channel.
constexpr std::size_t kReadsPerRun = 8;
constexpr int kPollMs = 250;
// While the output channel is full the reader looks for a flush this often: a flush reported
// only once the consumer had caught up would come after everything it throws away.
constexpr int kFlushLookMs = 10;
// After the output has ended or a kill, how long a shell gets to exit before SIGKILL.
constexpr auto kReapGrace = std::chrono::seconds(2);

// Waits for the child to exit, giving it kReapGrace before SIGKILL, so that no ended shell
// stays a zombie in a long-lived process. The exit is observed without reaping first; the
// reap itself happens under the child's lock and clears the pid, so a later kill can never
// hit a recycled pid.
void reap_child(const std::shared_ptr<PtyChild>& child) {
  pid_t pid = child->pid;
  auto deadline = std::chrono::steady_clock::now() + kReapGrace;
  bool escalated = false;
  for (;;) {
    siginfo_t info;
    info.si_pid = 0;
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || info.si_pid == pid) break;
    if (!escalated && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      escalated = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(escalated ? 2 : 10));
  }
  {
    std::lock_guard lk(child->mu);
    int status = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid && WIFEXITED(status)) child->exit_code = WEXITSTATUS(status);
    child->pid = -1;
  }
  child->reaped.notify_all();
}

// The reader sleeps in poll on the master and on `wake`, which a kill signals: an idle session
// costs no wake-ups at all, and a kill is seen at once rather than at the next poll timeout.
//
// In packet mode every read starts with one byte of its own: 0 before output, else the
// terminal's news. The one news that matters here is a flush of the output (an interrupt's,
// or a program's tcflush): `on_flush` hears of it at once, and it goes on as an empty block
// in its place in the stream.
void pty_reader_loop(std::shared_ptr<SharedFd> fd, std::shared_ptr<SharedFd> wake,
                     std::shared_ptr<std::atomic<bool>> killed, bool packet_mode, std::function<void()> on_flush,
                     Sender<OutputBlock> tx, std::shared_ptr<PtyChild> child) {
  std::uint8_t buf[kReadSize + 1];
  const std::size_t head = packet_mode ? 1 : 0;
  bool flush_to_send = false;
  auto flushed = [&] {
    if (on_flush) on_flush();
    flush_to_send = true;
  };
  // Blocks read but not yet handed on, in order; sent as one run.
  std::vector<OutputBlock> run;
  run.reserve(kReadsPerRun + 1);
  // Hands on the run, waiting for room; while it waits, news of a flush is taken from the
  // terminal. News comes ahead of output, and a one-byte read in packet mode takes no output
  // at all (only its leading 0), so the output stays queued in the terminal, in order.
  auto send_run = [&]() -> bool {
    const auto look = std::chrono::milliseconds(packet_mode ? kFlushLookMs : kPollMs);
    std::size_t from = 0;
    for (;;) {
      auto st = tx.send_all_until(run, from, std::chrono::steady_clock::now() + look);
      if (st == Sender<OutputBlock>::SendStatus::Sent) {
        run.clear();
        return true;
      }
      if (st == Sender<OutputBlock>::SendStatus::Closed || killed->load(std::memory_order_acquire)) {
        run.clear();  // the reader ends: nothing of it is sent again
        return false;
      }
      if (!packet_mode || flush_to_send) continue;
      pollfd p{fd->get(), POLLPRI, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLPRI)) continue;
      std::uint8_t news = TIOCPKT_DATA;
      if (::read(fd->get(), &news, 1) == 1 && (news & TIOCPKT_FLUSHWRITE)) flushed();
    }
  };
  // One read; false at the end of the output. `more` tells whether the terminal may have
  // more at once: a read that filled the buffer.
  bool more = false;
  auto read_once = [&]() -> bool {
    more = false;
    ssize_t n = ::read(fd->get(), buf, kReadSize + head);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    if (head == 0 || buf[0] == TIOCPKT_DATA) {
      if (static_cast<std::size_t>(n) == head) return true;
      run.emplace_back(buf + head, buf + n);
      more = static_cast<std::size_t>(n) == kReadSize + head;
    } else if (buf[0] & TIOCPKT_FLUSHWRITE) {
      // The output read before the news goes first, as it would have gone before it was read.
      if (!run.empty() && !send_run()) return false;
      flushed();
    }  // else flow-control news (STOP, START, DOSTOP, NOSTOP): nothing for the screen
    return true;
  };
  for (;;) {
    if (killed->load(std::memory_order_acquire)) break;
    pollfd p[2] = {{fd->get(), POLLIN, 0}, {wake->get(), POLLIN, 0}};
    int pr = ::poll(p, 2, -1);
    if (pr > 0 && (p[1].revents & POLLIN) && !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // What the terminal has is taken before the next poll, up to a run's bound: a read that
    // fills the buffer is followed by another (the descriptor does not block; one that finds
    // nothing ends the run), and the run goes on in one hand-over.
    bool alive = read_once();
    while (alive && more && !flush_to_send && run.size() < kReadsPerRun && !killed->load(std::memory_order_acquire))
      alive = read_once();
    // EIO ends the output (every slave descriptor is closed, Linux's end of output); what was
    // read before it still goes.
    if (!run.empty() && !send_run()) break;
    if (!alive) break;
    if (flush_to_send) {
      run.emplace_back();
      if (!send_run()) break;
      flush_to_send = false;
    }
  }
  tx.reset();
  // Writers waiting for room in the input queue give up now (see PtyWriter::write_all).
  std::uint64_t one = 1;
  ssize_t ignored = ::write(wake->get(), &one, sizeof one);
  (void)ignored;
  fd.reset();
  reap_child(child);
}

// The owner of a posix_spawn attribute set and file-action list for one spawn.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool have_attr = false, have_actions = false;
  ~SpawnSetup() {
    if (have_actions) ::posix_spawn_file_actions_destroy(&actions);
    if (have_attr) ::posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::expected<pid_t, CoreError> spawn_on_terminal(const SpawnPlan& plan, const std::string& tty_path) {
  auto failed = [](int e) { return std::unexpected(CoreError::pty_spawn("spawn: " + os_error_text(e))); };
  if (plan.args.empty()) return failed(EINVAL);
  std::vector<char*> argv;
  for (const auto& a : plan.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  SpawnSetup s;
  if (int e = ::posix_spawnattr_init(&s.attr)) return failed(e);
  s.have_attr = true;
  if (int e = ::posix_spawn_file_actions_init(&s.actions)) return failed(e);
  s.have_actions = true;
  // Every signal back to its default, glibc's own two (32 and 33) included: sigfillset leaves
  // those out, and glibc's child would then set them to SIG_IGN, which the exec keeps. Its
  // child resets each signal whose bit is set here, so the set is filled bit by bit.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  int e = ::posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (!e) e = ::posix_spawnattr_setsigdefault(&s.attr, &all);
  if (!e) e = ::posix_spawnattr_setsigmask(&s.attr, &none);
  // The terminal is opened by name without O_NOCTTY once the child leads a session of its own
  // and has no controlling terminal, so it becomes that session's controlling terminal.
  if (!e) e = ::posix_spawn_file_actions_addopen(&s.actions, 0, tty_path.c_str(), O_RDWR, 0);
  if (!e) e = ::posix_spawn_file_actions_adddup2(&s.actions, 0, 1);
  if (!e) e = ::posix_spawn_file_actions_adddup2(&s.actions, 0, 2);
  if (!e) e = ::posix_spawn_file_actions_addchdir_np(&s.actions, plan.cwd.c_str());
  if (!e) e = ::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (e) return failed(e);

  pid_t pid = -1;
  // glibc reaps a child that failed before its exec and returns that step's errno.
  if (int r = ::posix_spawn(&pid, argv[0], &s.actions, &s.attr, argv.data(), envp.data())) return failed(r);
  return pid;
}

SharedFd::~SharedFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, CoreError> PtyWriter::write_all(std::span<const std::uint8_t> bytes,
                                                    std::chrono::milliseconds stall) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_->get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p[2] = {{fd_->get(), POLLOUT, 0}, {ended_->get(), POLLIN, 0}};
        const int got = ::poll(p, 2, stall.count() > 0 ? static_cast<int>(stall.count()) : -1);
        if (got == 0)
          return std::unexpected(CoreError::io("the terminal took " + std::to_string(off) + " of " +
                                               std::to_string(bytes.size()) + " bytes, then nothing for " +
                                               std::to_string(stall.count()) + " ms"));
        if (got > 0 && (p[1].revents & POLLIN) && !(p[0].revents & POLLOUT))
          return std::unexpected(CoreError::io_errno(EIO));
        continue;
      }
      return std::unexpected(CoreError::io_errno(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<PtySpawnResult, CoreError> PtyHandle::spawn(const SpawnOpts& opts, std::size_t output_capacity,
                                                          std::function<void()> on_flush) {
  const SpawnPlan plan = plan_spawn(opts);

  int master_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_fd < 0) return std::unexpected(CoreError::pty_spawn("openpty: " + os_error_text(errno)));
  auto master = std::make_shared<SharedFd>(master_fd);
  char slave_name[128];
  if (::grantpt(master_fd) != 0 || ::unlockpt(master_fd) != 0 ||
      ::ptsname_r(master_fd, slave_name, sizeof slave_name) != 0)
    return std::unexpected(CoreError::pty_spawn("openpty: " + os_error_text(errno)));
  // The parent holds the slave open until the child has opened its own, so the terminal
  // has a slave side from the start; a slave that cannot be opened fails here, as openpty.
  int slave_fd = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_fd < 0) return std::unexpected(CoreError::pty_spawn("openpty: " + os_error_text(errno)));
  // Packet mode tells the reader when the terminal throws its pending output away. Without
  // it every byte still arrives; only interrupts go unnoticed.
  int on = 1;
  const bool packet_mode = ::ioctl(master_fd, TIOCPKT, &on) == 0;
  const TermSize size = clamp_terminal_size(opts.size());
  winsize ws{size.rows, size.cols, 0, 0};
  if (::ioctl(master_fd, TIOCSWINSZ, &ws) != 0) {
    int e = errno;
    ::close(slave_fd);
    return std::unexpected(CoreError::pty_spawn("openpty: " + os_error_text(e)));
  }

  auto spawned = spawn_on_terminal(plan, slave_name);
  ::close(slave_fd);  // the child has the terminal open now
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;

  auto handle = std::make_shared<PtyHandle>();
  handle->master = std::make_shared<PtyMaster>();
  handle->master->fd = master;

  handle->child = std::make_shared<PtyChild>();
  handle->child->pid = pid;
  handle->killed = std::make_shared<std::atomic<bool>>(false);
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(CoreError::pty_spawn("reader thread: " + os_error_text(e)));
  }
  handle->wake = std::make_shared<SharedFd>(wake_fd);
  // Non-blocking, so a write that finds the input queue full can also watch `wake`; the
  // reader only reads after poll has said the master is readable.
  ::fcntl(master_fd, F_SETFL, ::fcntl(master_fd, F_GETFL) | O_NONBLOCK);
  handle->writer = std::make_shared<PtyWriter>(master, handle->wake);

  auto [tx, rx] =
      output_capacity == 0 ? unbounded_channel<OutputBlock>() : bounded_channel<OutputBlock>(output_capacity);
  try {
    std::thread reader(pty_reader_loop, master, handle->wake, handle->killed, packet_mode, std::move(on_flush),
                       std::move(tx), handle->child);
    // Linux thread names hold 15 bytes; naming is cosmetic and never fails a spawn.
    ::pthread_setname_np(reader.native_handle(), "osmira-pty-read");
    reader.detach();
  } catch (const std::system_error& e) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(CoreError::pty_spawn("reader thread: " + os_error_text(e.code().value())));
  }
  return PtySpawnResult{std::move(handle), std::move(rx)};
}

std::expected<void, CoreError> PtyHandle::kill() {
  killed->store(true, std::memory_order_release);
  std::uint64_t one = 1;
  ssize_t ignored = ::write(wake->get(), &one, sizeof one);
  (void)ignored;
  std::lock_guard lk(child->mu);
  if (child->pid < 0) return std::unexpected(CoreError::other("kill: " + os_error_text(ESRCH)));
  // SIGHUP is what a closed terminal sends: the shell hangs up its jobs and exits. The
  // reader thread reaps it and escalates to SIGKILL if it lingers.
  if (::kill(child->pid, SIGHUP) != 0) return std::unexpected(CoreError::other("kill: " + os_error_text(errno)));
  return {};
}

bool PtyHandle::wait_reaped(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lk(child->mu);
  return child->reaped.wait_until(lk, deadline, [&] { return child->pid < 0; });
}

void PtyHandle::kill_now() const {
  std::lock_guard lk(child->mu);
  if (child->pid > 0) ::kill(child->pid, SIGKILL);
}

std::expected<void, CoreError> PtyHandle::resize(TermSize size) {
  std::lock_guard lk(master->mu);
  // The shell is told the size the grid really has, so it never draws past the screen.
  size = clamp_terminal_size(size);
  winsize ws{size.rows, size.cols, 0, 0};
  if (::ioctl(master->fd->get(), TIOCSWINSZ, &ws) != 0)
    return std::unexpected(CoreError::other("resize: " + os_error_text(errno)));
  return {};
}

}  // namespace corvel::core
