/*
 * Turns frame, I/O and codec failures into text in two styles: a readable sentence from the
 * to_string methods and a structural form from the debug methods. FrameError picks its branch by
 * kind and hands the inner part to IoError or to the codec lookups, adding only its own prefix or
 * wrapper. Nothing here changes state.
 */
#include <corvel/protocol/frame_error.hpp>

#include <corvel/base/util.hpp>

#include <cstring>

namespace corvel::protocol {

// The switch has no default, so a value outside the listed kinds falls through to the text after
// it. A new kind needs a case both here and in codec_error_name.
std::string_view codec_error_text(CodecErrorKind kind) {
  switch (kind) {
    case CodecErrorKind::UnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case CodecErrorKind::BadVarint:
      return "Varint did not terminate within the width of its type";
    case CodecErrorKind::InvalidUtf8:
      return "Tried to parse invalid utf-8";
    case CodecErrorKind::InvalidOptionTag:
      return "Found an Option discriminant that wasn't 0 or 1";
    case CodecErrorKind::InvalidDecodeValue:
      return "Deserialization failed: invalid value";
    case CodecErrorKind::InvalidEncodeValue:
      return "Serialization failed: invalid value";
  }
  return "unknown codec failure";
}

std::string_view codec_error_name(CodecErrorKind kind) {
  switch (kind) {
    case CodecErrorKind::UnexpectedEnd:
      return "UnexpectedEnd";
    case CodecErrorKind::BadVarint:
      return "BadVarint";
    case CodecErrorKind::InvalidUtf8:
      return "InvalidUtf8";
    case CodecErrorKind::InvalidOptionTag:
      return "InvalidOptionTag";
    case CodecErrorKind::InvalidDecodeValue:
      return "InvalidDecodeValue";
    case CodecErrorKind::InvalidEncodeValue:
      return "InvalidEncodeValue";
  }
  return "Unknown";
}

std::string IoError::to_string() const {
  switch (kind) {
    case Kind::Os:
      return core::os_error_text(code);
    case Kind::UnexpectedEof:
      return "early eof";
    case Kind::WriteZero:
      return "failed to write whole buffer";
  }
  return "unknown io failure";
}

std::string IoError::debug() const {
  switch (kind) {
    case Kind::Os: {
      char buf[256];
      // This form of strerror_r returns the text's address, which need not be buf, so the message
      // is built from msg and never from buf. Code 2 on Linux gives Os { code: 2, message: "No
      // such file or directory" }.
      const char* msg = ::strerror_r(code, buf, sizeof buf);
      return "Os { code: " + std::to_string(code) + ", message: \"" + msg + "\" }";
    }
    case Kind::UnexpectedEof:
      return "UnexpectedEof(\"early eof\")";
    case Kind::WriteZero:
      return "WriteZero(\"failed to write whole buffer\")";
  }
  return "Unknown";
}

std::string FrameError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return "io: " + io_.to_string();
    case Kind::FrameTooLarge:
      return "frame too large: " + std::to_string(len_) + " bytes";
    case Kind::Codec:
      return std::string(kCodecName) + ": " + std::string(codec_error_text(codec_));
  }
  return "unknown frame error";
}

std::string FrameError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + io_.debug() + ")";
    case Kind::FrameTooLarge:
      return "FrameTooLarge(" + std::to_string(len_) + ")";
    case Kind::Codec:
      return "Codec(" + std::string(codec_error_name(codec_)) + ")";
  }
  return "Unknown";
}

// Gives the inner failure without the prefix that to_string adds, so a caller printing both can
// tell the layers apart. An oversized frame has no inner failure and yields nullopt.
std::optional<std::string> FrameError::source() const {
  switch (kind_) {
    case Kind::Io:
      return io_.to_string();
    case Kind::Codec:
      return std::string(codec_error_text(codec_));
    case Kind::FrameTooLarge:
      break;
  }
  return std::nullopt;
}

}  // namespace corvel::protocol
