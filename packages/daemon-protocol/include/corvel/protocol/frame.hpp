#pragma once

// Frames on a connected stream: a 4-byte big-endian payload length, then the payload.
// All calls block on the descriptor (which must be in blocking mode; a bound set with
// set_socket_timeouts shows as an Io failure); one reader and one writer may use the two directions
// of the same socket at the same time from different threads.

#include <corvel/protocol/codec.hpp>
#include <corvel/protocol/frame_error.hpp>
#include <corvel/protocol/messages.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

namespace corvel::protocol {

inline constexpr std::size_t kFrameHeaderLen = 4;

// Writes one frame. Encoding failures and payloads above MAX_FRAME_LEN write nothing; an Io
// failure may leave part of the frame written. Writes to a socket never raise SIGPIPE.
std::expected<void, FrameError> write_frame(int fd, const ClientFrame& frame);
std::expected<void, FrameError> write_frame(int fd, const ServerFrame& frame);
std::expected<void, FrameError> write_frame_payload(int fd, std::span<const std::uint8_t> payload);
// Several frames in as few gathered writes as the system allows, in order. A payload above
// MAX_FRAME_LEN fails the call before anything is written.
std::expected<void, FrameError> write_frame_payloads(int fd, std::span<const std::span<const std::uint8_t>> payloads);

// Reads one frame. nullopt: the peer closed the stream before a complete header (0 to 3
// header bytes). A header above MAX_FRAME_LEN fails with FrameTooLarge before anything is
// allocated or read further (the stream is then out of step). End of stream inside the
// payload is Io "early eof". A Codec failure leaves the stream at the next frame.
std::expected<std::optional<ClientFrame>, FrameError> read_client_frame(int fd);  // daemon side
std::expected<std::optional<ServerFrame>, FrameError> read_server_frame(int fd);  // client side
std::expected<std::optional<Bytes>, FrameError> read_frame_payload(int fd);

// A client's reader of a long stream of server frames (an event connection): what has
// arrived is taken in reads of up to kFrameReadChunk bytes, so a stream of small frames costs
// one system call for many of them rather than two for each, and a frame is decoded from
// where it arrived. The same frames, ends and errors as read_server_frame; its buffer grows
// with the bytes that have arrived, not with an announced length, and shrinks back once a
// large frame has been taken. Owns nothing of the descriptor; no other reader may share it.
class ServerFrameReader {
 public:
  static constexpr std::size_t kFrameReadChunk = 64 * 1024;
  explicit ServerFrameReader(int fd) : fd_(fd) {}
  std::expected<std::optional<ServerFrame>, FrameError> next();

 private:
  enum class Have { Enough, Eof };
  // Reads until `need` bytes lie in the buffer from begin_; Eof when the stream ends first.
  std::expected<Have, FrameError> fill(std::size_t need);

  int fd_;
  Bytes buf_;
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace corvel::protocol
