#include <corvel/protocol/frame.hpp>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace corvel::protocol {
namespace {

constexpr std::size_t kFirstPayloadChunk = 64 * 1024;

void put_header(std::uint8_t* out, std::uint32_t len) {
  out[0] = static_cast<std::uint8_t>(len >> 24);
  out[1] = static_cast<std::uint8_t>(len >> 16);
  out[2] = static_cast<std::uint8_t>(len >> 8);
  out[3] = static_cast<std::uint8_t>(len);
}

std::size_t header_len(const std::uint8_t* in) {
  return static_cast<std::size_t>(in[0]) << 24 | static_cast<std::size_t>(in[1]) << 16 |
         static_cast<std::size_t>(in[2]) << 8 | static_cast<std::size_t>(in[3]);
}

// One read of up to `len` bytes, again after a signal: 0 at the end of the stream.
std::expected<std::size_t, FrameError> read_some(int fd, std::uint8_t* out, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, out, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(FrameError::os(errno));
  }
}

// One gathered write of what remains of `iov`. On a socket MSG_NOSIGNAL keeps a vanished
// peer from killing the process with SIGPIPE; other descriptors (pipes in tools) take writev.
ssize_t gather_write(int fd, iovec* iov, int count) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<std::size_t>(count);
  ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) n = ::writev(fd, iov, count);
  return n;
}

std::expected<void, FrameError> write_all(int fd, iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = gather_write(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FrameError::os(errno));
    }
    if (n == 0) return std::unexpected(FrameError::io(IoError::write_zero()));
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return {};
}

// Encoded message with four bytes of room for the header in front.
std::expected<void, FrameError> send_prefixed(int fd, Bytes& buf) {
  const std::size_t len = buf.size() - kFrameHeaderLen;
  if (len > MAX_FRAME_LEN) return std::unexpected(FrameError::too_large(len));
  put_header(buf.data(), static_cast<std::uint32_t>(len));
  iovec iov{buf.data(), buf.size()};
  return write_all(fd, &iov, 1);
}

enum class Fill { Full, Eof };

// Reads until `len` bytes have arrived or the stream ends.
std::expected<Fill, FrameError> read_exact(int fd, std::uint8_t* out, std::size_t len, std::size_t& got) {
  got = 0;
  while (got < len) {
    auto n = read_some(fd, out + got, len - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return Fill::Eof;
    got += *n;
  }
  return Fill::Full;
}

template <typename Frame, typename Decode>
std::expected<std::optional<Frame>, FrameError> read_decoded(int fd, Decode decode) {
  auto payload = read_frame_payload(fd);
  if (!payload) return std::unexpected(payload.error());
  if (!*payload) return std::optional<Frame>{};
  auto frame = decode(std::span<const std::uint8_t>(**payload));
  if (!frame) return std::unexpected(frame.error());
  return std::optional<Frame>(std::move(*frame));
}

}  // namespace

std::expected<void, FrameError> write_frame_payload(int fd, std::span<const std::uint8_t> payload) {
  if (payload.size() > MAX_FRAME_LEN) return std::unexpected(FrameError::too_large(payload.size()));
  std::uint8_t header[kFrameHeaderLen];
  put_header(header, static_cast<std::uint32_t>(payload.size()));
  iovec iov[2] = {{header, sizeof header}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  return write_all(fd, iov, payload.empty() ? 1 : 2);
}

std::expected<void, FrameError> write_frame_payloads(int fd, std::span<const std::span<const std::uint8_t>> payloads) {
  for (const auto& p : payloads)
    if (p.size() > MAX_FRAME_LEN) return std::unexpected(FrameError::too_large(p.size()));
  // A header and a payload per frame; the system takes at most IOV_MAX pieces a call.
  constexpr std::size_t kFramesPerWrite = IOV_MAX / 2;
  std::vector<std::uint8_t> headers(std::min(payloads.size(), kFramesPerWrite) * kFrameHeaderLen);
  std::vector<iovec> iov;
  iov.reserve(std::min(payloads.size(), kFramesPerWrite) * 2);
  for (std::size_t at = 0; at < payloads.size(); at += kFramesPerWrite) {
    iov.clear();
    const std::size_t n = std::min(kFramesPerWrite, payloads.size() - at);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& p = payloads[at + i];
      std::uint8_t* h = headers.data() + i * kFrameHeaderLen;
      put_header(h, static_cast<std::uint32_t>(p.size()));
      iov.push_back({h, kFrameHeaderLen});
      if (!p.empty()) iov.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
    }
    if (auto r = write_all(fd, iov.data(), static_cast<int>(iov.size())); !r) return r;
  }
  return {};
}

std::expected<void, FrameError> write_frame(int fd, const ClientFrame& frame) {
  Bytes buf(kFrameHeaderLen);
  if (auto r = append_daemon_request(buf, frame); !r) return std::unexpected(r.error());
  return send_prefixed(fd, buf);
}

std::expected<void, FrameError> write_frame(int fd, const ServerFrame& frame) {
  Bytes buf(kFrameHeaderLen);
  append_server_frame(buf, frame);
  return send_prefixed(fd, buf);
}

std::expected<std::optional<Bytes>, FrameError> read_frame_payload(int fd) {
  std::uint8_t header[kFrameHeaderLen];
  std::size_t got = 0;
  auto h = read_exact(fd, header, sizeof header, got);
  if (!h) return std::unexpected(h.error());
  // The peer closed between frames; a partial header is dropped with the stream.
  if (*h == Fill::Eof) return std::optional<Bytes>{};

  const std::size_t len = header_len(header);
  // Refused before allocating or reading on, so a peer cannot make us hold more than the limit.
  if (len > MAX_FRAME_LEN) return std::unexpected(FrameError::too_large(len));

  // The buffer grows with the bytes that have arrived, not with the announced length: a peer
  // that sends a header and then nothing holds a few kilobytes, not 16 MiB.
  Bytes payload(std::min(len, kFirstPayloadChunk));
  std::size_t have = 0;
  while (have < len) {
    if (have == payload.size()) payload.resize(std::min(len, payload.size() * 2));
    auto p = read_exact(fd, payload.data() + have, payload.size() - have, got);
    if (!p) return std::unexpected(p.error());
    if (*p == Fill::Eof) return std::unexpected(FrameError::io(IoError::unexpected_eof()));
    have += got;
  }
  return std::optional<Bytes>(std::move(payload));
}

std::expected<std::optional<ClientFrame>, FrameError> read_client_frame(int fd) {
  return read_decoded<ClientFrame>(fd, decode_client_frame);
}

std::expected<std::optional<ServerFrame>, FrameError> read_server_frame(int fd) {
  return read_decoded<ServerFrame>(fd, decode_daemon_reply);
}

std::expected<ServerFrameReader::Have, FrameError> ServerFrameReader::fill(std::size_t need) {
  while (end_ - begin_ < need) {
    if (buf_.size() - begin_ < need) {
      // What is left goes to the front; room beyond what has arrived is made only once the
      // buffer is full of it, twice as much each time, up to the frame.
      if (begin_ > 0) {
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
                  buf_.begin());
        end_ -= begin_;
        begin_ = 0;
      }
      if (end_ == buf_.size()) buf_.resize(std::max(kFrameReadChunk, std::min(need, buf_.size() * 2)));
    }
    auto n = read_some(fd_, buf_.data() + end_, buf_.size() - end_);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return Have::Eof;
    end_ += *n;
  }
  return Have::Enough;
}

std::expected<std::optional<ServerFrame>, FrameError> ServerFrameReader::next() {
  auto h = fill(kFrameHeaderLen);
  if (!h) return std::unexpected(h.error());
  // The peer closed between frames; a partial header is dropped with the stream.
  if (*h == Have::Eof) return std::optional<ServerFrame>{};
  const std::size_t len = header_len(buf_.data() + begin_);
  if (len > MAX_FRAME_LEN) return std::unexpected(FrameError::too_large(len));
  auto p = fill(kFrameHeaderLen + len);
  if (!p) return std::unexpected(p.error());
  if (*p == Have::Eof) return std::unexpected(FrameError::io(IoError::unexpected_eof()));
  auto frame = decode_daemon_reply(std::span<const std::uint8_t>(buf_.data() + begin_ + kFrameHeaderLen, len));
  begin_ += kFrameHeaderLen + len;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // A large frame's room is not kept for the small ones after it.
    if (buf_.size() > kFrameReadChunk) Bytes(kFrameReadChunk).swap(buf_);
  }
  if (!frame) return std::unexpected(frame.error());
  return std::optional<ServerFrame>(std::move(*frame));
}

}  // namespace corvel::protocol
