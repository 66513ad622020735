#pragma once

// One interactive shell on a pseudo-terminal: the master (for resizing), the writer that
// carries keyboard input, the child process (for killing it), a `killed` flag, and a
// detached reader thread that turns the terminal's output into byte blocks on a channel.

#include <corvel/base/channel.hpp>
#include <corvel/core/records.hpp>
#include <corvel/core/spawn_policy.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::core {

using OutputBlock = std::vector<std::uint8_t>;
// Output never comes as an empty block: the reader sends one where the terminal threw its
// pending output away (an interrupt), so that consumers see the flush in its place.
inline bool is_flush_mark(const OutputBlock& block) {
  return block.empty();
}

// A file descriptor closed when the last share goes.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  ~SharedFd();
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Keyboard input into the terminal. Callers lock it for one whole write.
class PtyWriter {
 public:
  // `ended` becomes readable once the terminal is killed or its output has ended.
  PtyWriter(std::shared_ptr<SharedFd> fd, std::shared_ptr<SharedFd> ended)
      : fd_(std::move(fd)), ended_(std::move(ended)) {}
  // Writes every byte (retrying short writes and EINTR). A write that waits for room in the
  // terminal's input queue gives up with "io: Input/output error (os error 5)" once the
  // terminal is killed or its output has ended: nobody will read that input any more, and a
  // blocked writer would otherwise hold the writer's lock for ever. Errors are "io: …".
  // With a `stall` limit, a write that the terminal takes nothing of for that long stops
  // there and says how much of it was taken.
  std::expected<void, CoreError> write_all(std::span<const std::uint8_t> bytes,
                                           std::chrono::milliseconds stall = std::chrono::milliseconds(0));
  std::expected<void, CoreError> write_all(std::string_view bytes) {
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  std::mutex& mutex() { return mu_; }

 private:
  std::mutex mu_;
  std::shared_ptr<SharedFd> fd_;
  std::shared_ptr<SharedFd> ended_;
};

struct PtyMaster {
  std::mutex mu;
  std::shared_ptr<SharedFd> fd;
};

struct PtyChild {
  std::mutex mu;
  std::condition_variable reaped;  // notified once pid has become -1
  pid_t pid = -1;
  // Set by the reap: the shell's own exit status, or none when a signal ended it.
  std::optional<int> exit_code;
};

struct PtySpawnResult;

// Starts the plan's shell on the terminal at `tty_path` and returns its pid; PtyHandle::spawn
// uses it once the terminal is set up. The shell leads a session of its own with that terminal
// as its controlling terminal and as 0, 1 and 2, no other descriptor, every signal at its
// default disposition, an empty signal mask, the plan's environment and working folder.
// It is started with posix_spawn, which glibc runs as clone(CLONE_VM | CLONE_VFORK): the
// process's memory is shared with the child until its exec, never copied, so a spawn costs
// the same in a daemon holding a thousand sessions as in an empty one. A step that fails
// before the shell runs (a missing shell or working folder, a terminal that cannot be
// opened) is "spawn: <why>", and that child is already reaped.
std::expected<pid_t, CoreError> spawn_on_terminal(const SpawnPlan& plan, const std::string& tty_path);

class PtyHandle {
 public:
  // `output_capacity` bounds the output channel in blocks (0: unbounded). A bounded
  // channel makes the reader wait for room, so a slow consumer stalls the shell instead
  // of growing memory.
  // `on_flush`, when given, runs on the reader thread as soon as the terminal reports that it
  // threw its pending output away, before the flush mark goes out on the channel (which may
  // wait behind a full channel).
  static std::expected<PtySpawnResult, CoreError> spawn(const SpawnOpts& opts, std::size_t output_capacity = 0,
                                                        std::function<void()> on_flush = {});

  std::expected<void, CoreError> kill();
  // Waits until the child has been reaped (its reader thread reaps it once the output has
  // ended), at most until `deadline`; true when it has.
  bool wait_reaped(std::chrono::steady_clock::time_point deadline) const;
  // SIGKILL at once, for a child that outlived its hang-up; nothing once it has been reaped.
  void kill_now() const;
  std::expected<void, CoreError> resize(TermSize size);

  pid_t pid() const { return child->pid; }

  std::shared_ptr<PtyMaster> master;
  std::shared_ptr<PtyWriter> writer;
  std::shared_ptr<PtyChild> child;
  std::shared_ptr<std::atomic<bool>> killed;
  // Signalled by kill, so the reader thread, which sleeps without a timeout, sees `killed`, and
  // by the reader when the output ends, so a writer waiting for room gives up.
  std::shared_ptr<SharedFd> wake;
};

struct PtySpawnResult {
  std::shared_ptr<PtyHandle> handle;
  Receiver<OutputBlock> output;
};

}  // namespace corvel::core
