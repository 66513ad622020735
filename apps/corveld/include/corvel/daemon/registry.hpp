#pragma once

// The daemon's table of live sessions and the source of every event frame it sends. A
// session belongs to the daemon, not to the connection that started it: any connection
// reaches it by id, and it outlives the connection.

#include <corvel/base/channel.hpp>
#include <corvel/core/session.hpp>
#include <corvel/core/session_table.hpp>
#include <corvel/daemon/event_frame.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvel::daemon {

// One event, already encoded as a complete server-frame payload: encoded once, in the
// session's forwarder, whatever the number of connections. Beside the frame it carries where
// the event stands in its session's output, so a connection that skipped events can tell
// its client exactly how many output bytes of that session it missed.
struct EncodedEvent {
  std::shared_ptr<const EventFrame> frame;
  core::SessionId session;
  std::uint64_t pty_end = 0;    // the session's pty_data bytes up to and including this event
  std::uint64_t pty_bytes = 0;  // pty_data bytes this event carries
  bool last = false;            // the session's `exited`

  std::size_t size() const { return frame ? frame->size() : 0; }
};

// Where each live session's output stood at some point of the broadcast: its pty_end.
using OutputOffsets = std::unordered_map<core::SessionId, std::uint64_t>;

// The event that tells a client how many output bytes of one session it did not get.
EncodedEvent output_skipped_event(const core::SessionId& session, std::uint64_t bytes);

inline constexpr std::size_t kEventCapacity = 4096;
// The bytes of encoded events the broadcast holds for receivers that have not taken them,
// each event counted once; a receiver further behind lags. Full-screen redraws make events
// of hundreds of kilobytes, which 4096 of would be gigabytes. It is also how far a session's
// output may run ahead of a client that holds it back (a page still drawing a flood): what
// waits here waits in front of the prompt after an interrupt, so it is kept to a fraction of
// a second of drawing; a slow reader is held here a little earlier, and loses nothing for it.
inline constexpr std::size_t kEventRingBytes = 128 * 1024;
// How long the orderly stop waits for shells to end after the hang-up before it kills them,
// and then for the kill to be reaped.
inline constexpr std::chrono::milliseconds kStopGrace{3000};
inline constexpr std::chrono::milliseconds kStopKillWait{2000};

// How long a session's forwarder waits for a client that is a whole broadcast ring behind
// and takes nothing meanwhile before letting it lag (it then skips events with the lag
// warning until it catches up); a client that keeps taking events is waited for.
inline constexpr std::chrono::milliseconds kSlowClientWait{2000};

// A write that its terminal takes nothing of for this long is answered with how much of it
// was taken, and the rest is not written: the client waits for the answer to every write
// (one it was told had failed must not run later), so the answer has to come.
inline constexpr std::chrono::milliseconds kWriteStall{5000};

class DaemonRegistry : public std::enable_shared_from_this<DaemonRegistry> {
 public:
  static std::shared_ptr<DaemonRegistry> create();

  // A new receiver, with where every session's output stood at its first event. One on
  // probation is not waited for (see Broadcast::subscribe).
  std::pair<core::BroadcastReceiver<EncodedEvent>, OutputOffsets> subscribe_events(bool probation = false);

  // For a receiver's lag hook (it runs under the broadcast's lock): the receiver, whose
  // view of each session's output is `seen`, skipped from `from` to `to`. Every session it
  // skipped output of gets its `output_skipped` in `out` now, not only once the session says
  // something more, and every session whose end it skipped gets its `exited` after it: a
  // client that lagged still learns of every byte it missed and of every session that ended.
  void settle_lag(std::uint64_t from, std::uint64_t to, OutputOffsets& seen, std::vector<EncodedEvent>& out) const;
  core::Broadcast<EncodedEvent>& events() { return events_; }

  std::expected<core::SessionId, std::string> spawn(core::SpawnOpts opts);
  std::expected<void, std::string> write(const core::SessionId& id, std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> resize(const core::SessionId& id, core::TermSize size);
  std::expected<void, std::string> kill(const core::SessionId& id);
  std::expected<void, std::string> set_cwd(const core::SessionId& id, std::string cwd);
  // Hangs up every session, then waits for every shell to end: one that outlives
  // `grace` is killed outright, so none outlives the daemon.
  void kill_all(std::chrono::milliseconds grace = kStopGrace);

  std::size_t session_count() const;
  // Sessions whose events are still being carried to the connections: a killed session
  // leaves the table at once, but what it had queued is still on its way (and in memory).
  std::size_t forwarding() const { return forwarding_.load(); }
  // Events dropped because their frame would exceed MAX_FRAME_LEN.
  std::uint64_t oversized_events() const { return oversized_.load(); }

 private:
  DaemonRegistry()
      : events_(
            kEventCapacity, kEventRingBytes, [](const EncodedEvent& e) { return e.size(); },
            [this](const EncodedEvent& e, std::uint64_t) { dropped(e); }) {}
  void dropped(const EncodedEvent& e);
  void forward_session_events(core::SessionId id, core::Receiver<core::SessionEvent> rx,
                              std::shared_ptr<const std::atomic<bool>> killed);

  core::SessionTable<core::Session> sessions_;
  // A session's output as it stood at some point of the broadcast, and the position of its
  // first event there (a receiver that lagged from a later position never knew it).
  struct Standing {
    std::uint64_t pty_end = 0;
    std::uint64_t born = 0;
  };
  // A session whose `exited` has been broadcast, kept while a receiver has not gone past it.
  struct Ended {
    std::uint64_t seq = 0;
    core::SessionId session;
    std::uint64_t pty_end = 0;
    std::shared_ptr<const EventFrame> exited;
  };
  // Guarded by the broadcast's lock: touched only in its hooks.
  std::unordered_map<core::SessionId, Standing> offsets_;  // after the newest event sent
  std::unordered_map<core::SessionId, Standing> base_;     // before the oldest event held
  std::deque<Ended> ended_;
  core::Broadcast<EncodedEvent> events_;
  std::atomic<std::uint64_t> oversized_{0};
  std::atomic<std::size_t> forwarding_{0};
};

}  // namespace corvel::daemon
