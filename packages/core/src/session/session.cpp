#include <corvel/base/util.hpp>
#include <corvel/core/agent.hpp>
#include <corvel/core/grid_sink.hpp>
#include <corvel/core/parser.hpp>
#include <corvel/core/session.hpp>

#include <pthread.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

namespace corvel::core {
namespace {

// Longer than the pty reader's grace before it kills a shell that lingers after its output.
constexpr auto kExitCodeWait = std::chrono::seconds(3);

using Clock = std::chrono::steady_clock;

// The raw output of a session's events that a flush takes back before the consumer has it.
bool is_raw_output(const SessionEvent& ev) {
  return std::holds_alternative<event::PtyData>(ev);
}

// Receives the parser's operations for one chunk and carries each one through the grid, the
// block detector and the agent tracker as it arrives, so no op list has to be held.
// Text and the common CSI forms take the grid sink's fast forms: none of them can change the
// title or the block detector.
class PumpSink final : public GridSink {
 public:
  PumpSink(Grid& grid, AgentTracker& tracker, SharedBlockDetector& blocks, Sender<SessionEvent>& tx,
           const SessionId& id)
      : GridSink(grid), tracker_(tracker), blocks_(blocks), tx_(tx), id_(id) {}

  bool title_changed = false;
  // Runs before the sink hands on an event of its own, so the raw output that led to it goes
  // first.
  std::function<void()> before_event;

  void on_op(TermOp&& op) override {
    if (std::holds_alternative<op::SetTitle>(op)) title_changed = true;
    grid_.apply(op);
    // Only OSC 7/133/633 can change the detector; everything else would return an empty
    // list, so the lock is not worth taking for it.
    if (!BlockDetector::wants(op)) return;
    const std::uint64_t row = grid_.total_scrolled() + grid_.cursor_row();
    std::vector<BlockEvent> events;
    {
      std::lock_guard lk(blocks_.mu);
      events = blocks_.detector.on_op(op, row);
    }
    for (auto& ev : events) handle(std::move(ev));
  }

 private:
  void handle(BlockEvent&& ev) {
    if (before_event) before_event();
    switch (ev.kind) {
      case BlockEvent::Kind::Started:
        dispatch_event(tx_, event::BlockStarted{std::move(ev.block)});
        break;
      case BlockEvent::Kind::CommandSet:
        if (auto run = tracker_.on_block_start(ev.block, id_, std::nullopt))
          dispatch_event(tx_, event::AgentRunStarted{std::move(*run)});
        break;
      case BlockEvent::Kind::Finished: {
        auto run = tracker_.on_block_finish(ev.block);
        dispatch_event(tx_, event::BlockFinished{std::move(ev.block)});
        if (run) dispatch_event(tx_, event::AgentRunFinished{std::move(*run)});
        break;
      }
    }
  }

  AgentTracker& tracker_;
  SharedBlockDetector& blocks_;
  Sender<SessionEvent>& tx_;
  const SessionId& id_;
};

}  // namespace

std::size_t session_event_bytes(const SessionEvent& ev) {
  std::size_t n = sizeof(SessionEvent);
  if (const auto* data = std::get_if<event::PtyData>(&ev)) return n + data->bytes.size();
  if (const auto* grid = std::get_if<event::GridDiffEv>(&ev)) {
    for (const auto& row : grid->diff.rows) n += sizeof(RowDiff) + row.cells.size() * sizeof(Cell);
    for (const auto& row : grid->diff.scrollback_appended) n += sizeof(row) + row.size() * sizeof(Cell);
  }
  return n;
}

bool dispatch_event(Sender<SessionEvent>& tx, SessionEvent ev) {
  return tx.send(std::move(ev));
}

void flush_diff(Grid& grid, Sender<SessionEvent>& tx, std::optional<CursorState>& last_cursor) {
  GridDiff diff = grid.take_diff();
  // A diff that only scrolls still moves every row of the consumer's copy: never dropped.
  if (last_cursor && diff.rows.empty() && diff.scrollback_appended.empty() && !diff.title && diff.scrolled_rows == 0 &&
      diff.cursor == *last_cursor)
    return;
  if (diff.title) dispatch_event(tx, event::TitleChanged{*diff.title});
  last_cursor = diff.cursor;
  dispatch_event(tx, event::GridDiffEv{std::move(diff)});
}

void session_pump(PumpInputs in) {
  Grid grid(in.size);
  Parser parser;
  AgentTracker tracker(std::move(in.transcript_dir));
  std::optional<CursorState> last_cursor;
  PumpSink sink(grid, tracker, *in.blocks, in.events, in.id);

  // The first tick is due at once, so a new session shows its screen without waiting.
  Clock::time_point next_tick = Clock::now();
  auto advance_tick = [&](Clock::time_point now) {
    next_tick += kFlushInterval;
    if (next_tick <= now) next_tick += ((now - next_tick) / kFlushInterval + 1) * kFlushInterval;
  };

  // Output events of a burst are handed over without waking the consumer for each one (a
  // wake-up costs more than the event): it is woken once the pump has caught up with the
  // terminal, before the pump sleeps, or after kWakeEvery of them, so through a long burst it
  // still works beside the pump. Every other event wakes it at once.
  constexpr std::size_t kWakeEvery = 16;
  std::size_t unwoken = 0;
  auto wake_consumer = [&] {
    if (unwoken == 0) return;
    in.events.wake();
    unwoken = 0;
  };

  // The raw output still queued for the consumer goes the way of the terminal's own at a
  // flush, and so does the output between the flush's report and its mark; the grid, the
  // blocks and the transcript see all of it, so only its drawing is skipped.
  std::uint64_t marks = 0;
  auto flush_reported = [&] { return in.flushes && in.flushes->load(std::memory_order_acquire) > marks; };

  // Raw output parsed but not yet handed on. Blocks that were already waiting one behind the
  // other go on as one event, up to one read's size: nothing waits for them (they go before
  // the pump waits for more, and before any other event of the session), so a pump that has
  // fallen behind the terminal catches up in fewer, larger events, and one that keeps up
  // sends each read as it came.
  OutputBlock raw;
  auto send_raw = [&] {
    if (raw.empty()) return;
    // A flush reported meanwhile takes it back, as it takes back what is queued.
    if (!flush_reported() && in.events.send_deferred(event::PtyData{std::move(raw)}) && ++unwoken >= kWakeEvery)
      wake_consumer();
    raw.clear();
  };
  sink.before_event = send_raw;

  auto take_resize = [&]() -> bool {
    if (!in.resize_rx) return false;
    auto req = in.resize_rx.try_recv();
    if (!req) return false;
    send_raw();
    grid.apply(op::Resize{*req});
    flush_diff(grid, in.events, last_cursor);
    return true;
  };

  auto process_chunk = [&](OutputBlock& chunk) {
    if (is_flush_mark(chunk)) {
      // What is held back goes the way of what is queued.
      raw.clear();
      ++marks;
      in.events.retract_if(is_raw_output);
      dispatch_event(in.events, event::OutputFlushed{});
      return;
    }
    if (flush_reported()) {
      raw.clear();
    } else {
      if (raw.size() + chunk.size() > kSessionRawRunBytes) send_raw();
      // A copy: the parse below may hand `raw` on (before an event of its own) while it reads.
      raw.insert(raw.end(), chunk.begin(), chunk.end());
    }
    tracker.write_bytes(chunk);
    parser.feed(std::span<const std::uint8_t>(chunk), sink);
    if (sink.title_changed) {
      sink.title_changed = false;
      send_raw();
      flush_diff(grid, in.events, last_cursor);
    }
  };

  // Whether output arrived since the last tick's flush; a clean grid needs no tick at all,
  // which keeps idle sessions from waking 60 times a second.
  bool pending = true;
  for (;;) {
    if (take_resize()) continue;

    std::optional<OutputBlock> chunk = in.output_rx.try_recv();
    if (!chunk) {
      send_raw();
      wake_consumer();
      if (in.output_rx.is_finished()) break;
      Clock::time_point now = Clock::now();
      if (pending && now >= next_tick) {
        flush_diff(grid, in.events, last_cursor);
        advance_tick(now);
        pending = false;
        continue;
      }
      // A resize wakes this wait through the resize source's waker.
      RecvStatus st = pending ? in.output_rx.recv_until(next_tick, chunk) : in.output_rx.recv_or_wake(chunk);
      if (st == RecvStatus::Closed) break;
      if (st != RecvStatus::Item) continue;
      while (take_resize()) {
      }
    }
    process_chunk(*chunk);
    pending = true;
  }

  send_raw();
  flush_diff(grid, in.events, last_cursor);
  dispatch_event(in.events, event::Exited{in.exit_code ? in.exit_code() : std::nullopt});
}

std::expected<SessionSpawn, CoreError> Session::spawn(SpawnOpts opts) {
  SessionId id = SessionId::new_v4();
  auto [event_tx, event_rx] =
      bounded_channel<SessionEvent>(kSessionEventCapacity, kSessionEventBytes, &session_event_bytes);
  // A flush is heard on the reader thread, where the pump may be waiting for room behind the
  // very output the flush throws away: that output goes at once.
  auto flushes = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto on_flush = [flushes, raw = event_tx.retractor()] {
    flushes->fetch_add(1, std::memory_order_release);
    raw.retract_if(is_raw_output);
  };
  auto spawned = PtyHandle::spawn(opts, kSessionOutputCapacity, std::move(on_flush));
  if (!spawned) return std::unexpected(spawned.error());

  auto blocks = std::make_shared<SharedBlockDetector>(id, opts.cwd);
  auto [resize_tx, resize_rx] = resize_channel(spawned->output);

  PumpInputs inputs;
  inputs.id = id;
  inputs.size = opts.size();
  inputs.transcript_dir = std::move(opts.transcript_dir);
  inputs.blocks = blocks;
  inputs.events = std::move(event_tx);
  inputs.resize_rx = std::move(resize_rx);
  inputs.output_rx = std::move(spawned->output);
  inputs.flushes = std::move(flushes);

  // The output ends when the shell's terminal closes, which is almost always its exit; the
  // reader reaps it within its grace, and a shell that outlives that wait ends with no code.
  inputs.exit_code = [pty = spawned->handle]() -> std::optional<int> {
    if (!pty->wait_reaped(std::chrono::steady_clock::now() + kExitCodeWait)) return std::nullopt;
    std::lock_guard lk(pty->child->mu);
    return pty->child->exit_code;
  };
  try {
    std::thread pump(session_pump, std::move(inputs));
    ::pthread_setname_np(pump.native_handle(), "osmira-pump");
    pump.detach();
  } catch (const std::system_error& e) {
    (void)spawned->handle->kill();
    return std::unexpected(CoreError::other("pump thread: " + os_error_text(e.code().value())));
  }

  Session session{id, std::move(spawned->handle), std::move(blocks), std::move(resize_tx)};
  return SessionSpawn{std::move(session), std::move(event_rx)};
}

std::pair<ResizeSender, Receiver<ResizeRequest>> resize_channel(const Receiver<OutputBlock>& output) {
  auto [tx, rx] = unbounded_channel<ResizeRequest>();
  return {ResizeSender(std::move(tx), output.waker()), std::move(rx)};
}

void Session::set_cwd(std::string cwd) const {
  std::lock_guard lk(blocks->mu);
  blocks->detector.set_cwd(std::move(cwd));
}

std::expected<void, CoreError> Session::write(std::span<const std::uint8_t> bytes,
                                              std::chrono::milliseconds stall) const {
  auto& writer = *pty->writer;
  std::lock_guard lk(writer.mutex());
  if (pty->killed->load(std::memory_order_acquire)) return std::unexpected(CoreError::session_not_found(id));
  auto r = writer.write_all(bytes, stall);
  if (!r && pty->killed->load(std::memory_order_acquire)) return std::unexpected(CoreError::session_not_found(id));
  return r;
}

std::expected<void, CoreError> Session::resize(TermSize size) {
  if (auto r = pty->resize(size); !r) return r;
  (void)resize_tx.try_send(size);
  return {};
}

}  // namespace corvel::core
