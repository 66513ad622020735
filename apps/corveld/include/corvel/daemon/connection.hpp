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

protocol::ReplyResult handle_request(DaemonRegistry& registry, protocol::DaemonRequest request);

// Serves one accepted stream to its end. Always decrements `live` when it returns.
std::expected<void, protocol::FrameError> handle_connection(protocol::UniqueFd stream,
                                                            std::shared_ptr<DaemonRegistry> registry);

// Starts the connection on a thread of its own; `live` was incremented by the caller and is
// decremented when the connection has fully ended.
void start_connection(protocol::UniqueFd stream, std::shared_ptr<DaemonRegistry> registry,
                      std::shared_ptr<std::atomic<std::size_t>> live);

}  // namespace corvel::daemon
