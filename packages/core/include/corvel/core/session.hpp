#pragma once

// One running terminal: a shell on a pseudo-terminal and the pump thread that turns its
// output into `SessionEvent`s (raw output, grid diffs, command blocks, agent runs, titles,
// exit).
//
// Flow control: the PTY output channel is bounded and the pump waits for room in the event
// channel instead of dropping. A consumer that stops reading therefore stalls the shell (its
// writes block once the kernel's terminal buffer is full) rather than losing output or
// growing memory; when it reads again every event arrives, in order. Events are dropped only
// once the event receiver is gone.

#include <corvel/base/channel.hpp>
#include <corvel/core/blocks.hpp>
#include <corvel/core/grid.hpp>
#include <corvel/core/pty.hpp>
#include <corvel/core/records.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace corvel::core {

using ResizeRequest = TermSize;

inline constexpr std::size_t kSessionEventCapacity = 256;
// The bytes the queued events may hold (see `session_event_bytes`): a full-screen diff of a
// large terminal is over a megabyte, and a session whose consumer is held back by a slow
// client would otherwise queue 256 of them. A flood's raw output fits the count as before.
inline constexpr std::size_t kSessionEventBytes = 1 << 20;
// Output blocks (of up to 4 KiB) queued between the PTY reader and the pump.
inline constexpr std::size_t kSessionOutputCapacity = 32;
inline constexpr std::chrono::milliseconds kFlushInterval{16};
// Output blocks already waiting one behind the other go to the consumer as one `pty_data`
// event of at most this many bytes (one read's worth, so no event is larger than a read).
inline constexpr std::size_t kSessionRawRunBytes = 4096;

struct SessionSpawn;

// The resize source of a pump. Sending also wakes the pump when it sleeps with nothing to
// flush, so an idle session costs no wake-ups and a resize still takes effect at once.
class ResizeSender {
 public:
  ResizeSender() = default;
  ResizeSender(Sender<ResizeRequest> tx, Waker<OutputBlock> wake) : tx_(std::move(tx)), wake_(std::move(wake)) {}
  std::optional<TrySendError> try_send(ResizeRequest req) {
    auto err = tx_.try_send(req);
    if (!err) wake_.wake();
    return err;
  }

 private:
  Sender<ResizeRequest> tx_;
  Waker<OutputBlock> wake_;
};

// A resize channel whose sender wakes the pump reading `output`.
std::pair<ResizeSender, Receiver<ResizeRequest>> resize_channel(const Receiver<OutputBlock>& output);

struct Session {
  SessionId id;
  std::shared_ptr<PtyHandle> pty;
  std::shared_ptr<SharedBlockDetector> blocks;
  // Send the new size after a successful `PtyHandle::resize`; `resize` below does both.
  ResizeSender resize_tx;

  // Starts the shell and the pump. The only error is the PTY layer's.
  static std::expected<SessionSpawn, CoreError> spawn(SpawnOpts opts);

  // The application's own working-directory change: the detector and its open block. The
  // shell is not told and no event is sent.
  void set_cwd(std::string cwd) const;

  // Keyboard input, whole, after any write already in progress. A session killed before
  // this write got its turn, or while it waited for room, fails it with the session's
  // not-found error: its bytes would go nowhere, and success would say they had arrived.
  // With a `stall` limit, see PtyWriter::write_all.
  std::expected<void, CoreError> write(std::span<const std::uint8_t> bytes,
                                       std::chrono::milliseconds stall = std::chrono::milliseconds(0)) const;

  // Resizes the PTY, then the grid (through the pump). Zero sizes are for callers to refuse.
  std::expected<void, CoreError> resize(TermSize size);
};

struct SessionSpawn {
  Session session;
  Receiver<SessionEvent> events;
};

// Everything one pump works on. `Session::spawn` builds it around a PTY; tests and benchmarks
// drive a pump with channels of their own.
struct PumpInputs {
  SessionId id;
  TermSize size;
  std::string transcript_dir;
  std::shared_ptr<SharedBlockDetector> blocks;
  Sender<SessionEvent> events;
  Receiver<ResizeRequest> resize_rx;  // may be empty: no resize source
  Receiver<OutputBlock> output_rx;
  // Flushes the terminal has reported so far, ahead of their marks in `output_rx` (may be
  // empty: only the marks count). Output before a reported flush's mark is parsed but not
  // sent on as raw output.
  std::shared_ptr<const std::atomic<std::uint64_t>> flushes;
  // Asked once the output has ended, for the code the `exited` event carries (may be empty:
  // the code is null).
  std::function<std::optional<int>()> exit_code;
};

// The pump body. Sources in fixed priority: resize, then output, then the 16 ms tick (missed
// ticks are skipped). The tick runs only while something is left to flush: an idle pump
// sleeps until output or a resize arrives. Returns once the output channel has ended and been drained, after one
// last flush and exactly one `exited`.
void session_pump(PumpInputs in);

// What an event holds in memory, near enough to bound a queue of them by it.
std::size_t session_event_bytes(const SessionEvent& ev);

// Hands one event to the consumer, waiting for room; false (event dropped) only when the
// receiver is gone.
bool dispatch_event(Sender<SessionEvent>& tx, SessionEvent ev);

// Takes a diff and sends it unless nothing changed since the last one sent; a changed title
// goes out as `title_changed` right before its `grid_diff`.
void flush_diff(Grid& grid, Sender<SessionEvent>& tx, std::optional<CursorState>& last_cursor);

}  // namespace corvel::core
