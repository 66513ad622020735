#pragma once

// One client connection: the peer check, then a reader (this thread) executing requests one
// at a time, and a writer thread that alone writes the socket: the replies the reader queues
// and every broadcast event, taken from the broadcast itself.

#include <corvel/daemon/registry.hpp>
#include <corvel/protocol/frame_error.hpp>
#include <corvel/protocol/messages.hpp>
#include <corvel/protocol/socket.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>

namespace corvel::daemon {

// A client that stops reading holds up only its writer: its events wait in the broadcast
// ring (bounded, each event counted once for all connections), where a client that stays
// behind skips events with the lag warning, so it cannot grow the daemon's memory. Replies
// never wait and are never skipped.
// Connections served at once; one more is closed as soon as it is accepted, so a burst of
// connections is refused at the door instead of piling up threads (three per connection)
// that all queue on the broadcast.
inline constexpr std::size_t kMaxConnections = 128;
// A connection that has not completed its first frame this long after it was accepted is
// closed: silent connections would otherwise hold the places of clients for ever. The
// application's event reader says hello as soon as it connects.
inline constexpr std::chrono::seconds kFirstFrameLimit{5};

// Closes every connection accepted before `accepted_before` that has not completed a frame.
std::size_t close_silent_connections(std::chrono::steady_clock::time_point accepted_before);
// Closes the connection accepted first among those that have not completed a frame, to
// make room for a new one: false when every connection has spoken.
bool evict_oldest_silent_connection();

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
