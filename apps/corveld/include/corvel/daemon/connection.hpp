#pragma once

// One client connection: the peer check, then a reader (this thread) executing requests one
// at a time, a writer thread that alone writes the socket, and an event pump that copies
// every broadcast event into the same outgoing queue.

#include <corvel/daemon/registry.hpp>
#include <corvel/protocol/frame_error.hpp>
#include <corvel/protocol/messages.hpp>
#include <corvel/protocol/socket.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>

namespace corvel::daemon {

// At most this many events wait in one connection's outgoing queue; past it the connection's
// pump waits, and the client falls behind in the broadcast (where a client that stays behind
// skips events with the lag warning), so a client that stops reading cannot grow the
// daemon's memory. Replies never wait and are never skipped.
inline constexpr std::size_t kMaxQueuedEvents = 4096;
// ...and at most this many bytes of them (one event always fits): the broadcast ring, which
// counts each event once for all connections, is where a slow client's backlog waits.
inline constexpr std::size_t kMaxQueuedEventBytes = 32 * 1024;
// Connections served at once; one more is closed as soon as it is accepted, so a burst of
// connections is refused at the door instead of piling up threads (three per connection)
// that all queue on the broadcast.
inline constexpr std::size_t kMaxConnections = 128;

protocol::ReplyResult handle_request(DaemonRegistry& registry, protocol::DaemonRequest request);

// Serves one accepted stream to its end. Always decrements `live` when it returns.
std::expected<void, protocol::FrameError> handle_connection(protocol::UniqueFd stream,
                                                            std::shared_ptr<DaemonRegistry> registry);

// Starts the connection on a thread of its own; `live` was incremented by the caller and is
// decremented when the connection has fully ended. False when no thread could be started:
// the stream is closed and `live` already decremented.
bool start_connection(protocol::UniqueFd stream, std::shared_ptr<DaemonRegistry> registry,
                      std::shared_ptr<std::atomic<std::size_t>> live);

}  // namespace corvel::daemon
