#pragma once

// The one error type of framing, encoding and decoding. Callers decide what a failure
// means for their connection; nothing here prints anything.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::protocol {

// The ways an encoding or decoding can fail.
enum class CodecErrorKind : std::uint8_t {
  UnexpectedEnd,       // the payload ends inside a value, or a length prefix overruns it
  BadVarint,           // a varint longer than its type allows, or with bits beyond its width
  InvalidUtf8,         // a text field that is not UTF-8
  InvalidOptionTag,    // an option marker other than 0 or 1
  InvalidDecodeValue,  // an unknown variant index, a SessionId of another length, ...
  InvalidEncodeValue,  // a text field handed to the encoder that is not UTF-8
};

// The kind's own sentence ("Hit the end of buffer, expected more data", ...).
std::string_view codec_error_text(CodecErrorKind kind);
// The kind's name as in code ("UnexpectedEnd", ...).
std::string_view codec_error_name(CodecErrorKind kind);

// Prefix of every codec failure's display text: "wire: <kind text>".
inline constexpr std::string_view kCodecName = "wire";

// A stream failure: an operating-system error, the stream ending inside a payload, or a
// write that accepted nothing.
struct IoError {
  enum class Kind : std::uint8_t { Os, UnexpectedEof, WriteZero };
  Kind kind = Kind::Os;
  int code = 0;  // errno, for Kind::Os

  static IoError os(int err) { return {Kind::Os, err}; }
  static IoError unexpected_eof() { return {Kind::UnexpectedEof, 0}; }
  static IoError write_zero() { return {Kind::WriteZero, 0}; }

  // "<system message> (os error N)", "early eof" or "failed to write whole buffer".
  std::string to_string() const;
  // Os { code: 104, message: "Connection reset by peer" }, UnexpectedEof("early eof"), ...
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

class FrameError {
 public:
  enum class Kind : std::uint8_t { Io, FrameTooLarge, Codec };

  static FrameError io(IoError e) { return FrameError(Kind::Io, e, 0, CodecErrorKind::UnexpectedEnd); }
  static FrameError os(int err) { return io(IoError::os(err)); }
  static FrameError too_large(std::size_t len) { return FrameError(Kind::FrameTooLarge, {}, len, {}); }
  static FrameError codec(CodecErrorKind k) { return FrameError(Kind::Codec, {}, 0, k); }

  Kind kind() const { return kind_; }
  // Meaningful for Kind::Io.
  const IoError& io_error() const { return io_; }
  // Meaningful for Kind::FrameTooLarge: the offending payload length.
  std::size_t frame_len() const { return len_; }
  // Meaningful for Kind::Codec.
  CodecErrorKind codec_kind() const { return codec_; }

  // Display text: "io: <error>", "frame too large: N bytes", "wire: <kind text>".
  std::string to_string() const;
  // Debug text: "Io(<io debug>)", "FrameTooLarge(N)", "Codec(<kind name>)".
  std::string debug() const;
  // The underlying cause's text (Io and Codec); FrameTooLarge has none.
  std::optional<std::string> source() const;
  // A send or receive ran into the bound set_socket_timeouts put on the socket (EAGAIN).
  bool timed_out() const {
    return kind_ == Kind::Io && io_.kind == IoError::Kind::Os && (io_.code == EAGAIN || io_.code == EWOULDBLOCK);
  }

  friend bool operator==(const FrameError&, const FrameError&) = default;

 private:
  FrameError(Kind k, IoError io, std::size_t len, CodecErrorKind c) : kind_(k), io_(io), len_(len), codec_(c) {}
  Kind kind_;
  IoError io_;
  std::size_t len_;
  CodecErrorKind codec_;
};

}  // namespace corvel::protocol
