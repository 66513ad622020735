#pragma once

// The compact binary form of the messages: unsigned LEB128 varints, enums as variant
// indexes, length-prefixed texts and byte strings, one-byte option markers. Encoders write
// the shortest forms; decoders also take longer varints within each type's width, ignore
// bytes after a complete message, and return no partial message on failure.

#include <corvel/protocol/frame_error.hpp>
#include <corvel/protocol/messages.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace corvel::protocol {

using Bytes = std::vector<std::uint8_t>;

// Client side. Fails with Codec(InvalidEncodeValue) when a text field is not UTF-8.
std::expected<Bytes, FrameError> encode_daemon_request(const ClientFrame& frame);
std::expected<ServerFrame, FrameError> decode_daemon_reply(std::span<const std::uint8_t> payload);

// Daemon side. An error reply's message that is not UTF-8 is sent with U+FFFD in place of
// the bad sequences, so every server frame stays decodable.
Bytes encode_server_frame(const ServerFrame& frame);
std::expected<ClientFrame, FrameError> decode_client_frame(std::span<const std::uint8_t> payload);

// The same encoders appending to `out` (used by the framing to put the header in front
// without a copy). On failure `out` is left as it was.
std::expected<void, FrameError> append_daemon_request(Bytes& out, const ClientFrame& frame);
void append_server_frame(Bytes& out, const ServerFrame& frame);

}  // namespace corvel::protocol
