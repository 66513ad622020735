/*
 * Checks how payloads travel over a file descriptor: four length bytes, high byte first, then the
 * payload. Most tests write to end a of a SocketPair, either through write_frame or as raw bytes,
 * and read from end b with the plain read functions or ServerFrameReader. Reads have three
 * outcomes: a frame, an empty optional when the stream ends before a full header, or a FrameError.
 * Transfers too big for the socket buffer run the writer on a second thread, because a write
 * blocks until the reader takes data.
 */
#include <corvel/protocol/frame.hpp>

#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace corvel::protocol {
namespace {

using testing::bytes_of;
using testing::hex;
using testing::to_hex;

const SessionId kSampleId = *SessionId::parse("0f8fad5b-d9cb-469f-a165-70867728950e");

// A connected stream pair; a read on `b` that would wait longer than a few seconds fails
// with EAGAIN instead of hanging the test.
class SocketPair {
 public:
  // Throws on failure because GoogleTest's fatal assertions cannot be used in a constructor.
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    a_ = fds[0];
    b_ = fds[1];
    // Only reads on b are bounded. A write to a can still block once the socket buffer is full.
    timeval tv{5, 0};
    ::setsockopt(b_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Both closes do nothing on an end that the test has already closed.
  ~SocketPair() {
    close_a();
    close_b();
  }
  int a() const { return a_; }
  int b() const { return b_; }
  // Resetting to -1 keeps the destructor from closing the number again after the system may have
  // given it to another descriptor.
  void close_a() {
    if (a_ >= 0) ::close(a_);
    a_ = -1;
  }
  void close_b() {
    if (b_ >= 0) ::close(b_);
    b_ = -1;
  }
  // For short messages only, since it expects one write to take everything. The assertion leaves
  // just this helper when it fails; the calling test goes on.
  void send_raw(const std::vector<std::uint8_t>& bytes) const {
    ASSERT_EQ(::write(a_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What is waiting on `b` without blocking.
  std::vector<std::uint8_t> drain_b() const {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::recv(b_, buf, sizeof buf, MSG_DONTWAIT);
      // Ends on 0, when the peer has closed, and on -1, which is what an empty socket gives with
      // MSG_DONTWAIT.
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

 private:
  int a_ = -1;
  int b_ = -1;
};

// High byte first: 4 becomes 00 00 00 04 and 16777217 becomes 01 00 00 01. The casts keep the low
// eight bits of each shift.
std::vector<std::uint8_t> header(std::uint32_t len) {
  return {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

TEST(Frame, HelloRequestOnTheWire) {
  SocketPair sp;
  ASSERT_TRUE(write_frame(sp.a(), ClientFrame{1, request::Hello{"corvel-plugin", 3}}).has_value());
  // The length 12 (18) counts id, index, option marker and text length, one byte each, then 13
  // bytes of name and one of version. It does not count the header itself.
  EXPECT_EQ(to_hex(sp.drain_b()), "00 00 00 12 01 00 01 0D " + to_hex(bytes_of("corvel-plugin")) + " 03");
}

TEST(Frame, ServerFramesOnTheWire) {
  SocketPair sp;
  ASSERT_TRUE(write_frame(sp.a(), ServerFrame{server::Reply{7, reply::Ack{}}}).has_value());
  ASSERT_TRUE(write_frame(sp.a(), ServerFrame{server::Reply{1, reply::Hello{3, 300}}}).has_value());
  // Payloads of 4 and 7 bytes stand directly behind each other, with only the headers to separate
  // them.
  EXPECT_EQ(to_hex(sp.drain_b()), "00 00 00 04 00 07 00 02 00 00 00 07 00 01 00 00 03 AC 02");
}

TEST(Frame, FramesFollowEachOtherBothWays) {
  SocketPair sp;
  // All three frames run from a to b. Nothing in the bytes tells a client frame from a server
  // frame, so the reads below must choose the matching function in the order of the writes.
  const ClientFrame req{42, request::Write{kSampleId, {1, 2, 3}}};
  const ServerFrame ev = server::Event{DaemonEvent{kSampleId, R"({"type":"bell"})"}};
  const ServerFrame rep = server::Reply{42, std::unexpected(DaemonError{DaemonErrorCode::Io, "io: broken"})};
  ASSERT_TRUE(write_frame(sp.a(), req).has_value());
  ASSERT_TRUE(write_frame(sp.a(), ev).has_value());
  ASSERT_TRUE(write_frame(sp.a(), rep).has_value());

  auto r1 = read_client_frame(sp.b());
  // The outer result says whether reading failed, the inner optional whether a frame came before
  // the end of the stream.
  ASSERT_TRUE(r1.has_value() && r1->has_value());
  EXPECT_EQ(**r1, req);
  auto r2 = read_server_frame(sp.b());
  ASSERT_TRUE(r2.has_value() && r2->has_value());
  EXPECT_EQ(**r2, ev);
  auto r3 = read_server_frame(sp.b());
  ASSERT_TRUE(r3.has_value() && r3->has_value());
  EXPECT_EQ(**r3, rep);

  // Closing between frames is a normal end: a successful result with nothing in it.
  sp.close_a();
  auto end = read_server_frame(sp.b());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

// A Write request whose encoded payload is exactly `len` bytes: id, index, session id (17),
// a 4-byte length prefix (for data of 2^21..2^28 bytes), then the data.
ClientFrame write_of_payload_len(std::size_t len) {
  // The overhead is 1 + 1 + 17 + 4 = 23 bytes. A smaller len would wrap around, and data under
  // 2^21 bytes would get a shorter length prefix, so the total would miss len.
  return ClientFrame{1, request::Write{kSampleId, std::vector<std::uint8_t>(len - 23, 0xAB)}};
}

TEST(Frame, LargestFrameIsWrittenAndRead) {
  SocketPair sp;
  const ClientFrame big = write_of_payload_len(MAX_FRAME_LEN);
  // Confirms the arithmetic first, so that the test really sits on the limit.
  ASSERT_EQ(encode_daemon_request(big)->size(), MAX_FRAME_LEN);

  std::expected<void, FrameError> written;
  // Written from a second thread because the frame is larger than the socket buffer. The result
  // may be read only after join, and join comes before the assertions because returning with a
  // joinable thread would end the process.
  std::thread writer([&] { written = write_frame(sp.a(), big); });
  auto got = read_client_frame(sp.b());
  writer.join();
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  // EXPECT_EQ would print both 16 MiB frames on a mismatch.
  EXPECT_TRUE(**got == big);
}

TEST(Frame, OneByteOverTheLimitIsNotWritten) {
  SocketPair sp;
  // Needs no writer thread, as the size is refused before any byte goes out.
  auto r = write_frame(sp.a(), write_of_payload_len(MAX_FRAME_LEN + 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FrameError::too_large(MAX_FRAME_LEN + 1));
  EXPECT_EQ(r.error().to_string(), "frame too large: 16777217 bytes");

  // The same limit has to hold for a payload that was encoded beforehand.
  std::vector<std::uint8_t> raw(MAX_FRAME_LEN + 1);
  EXPECT_EQ(write_frame_payload(sp.a(), raw).error(), FrameError::too_large(MAX_FRAME_LEN + 1));
  EXPECT_TRUE(sp.drain_b().empty());
}

// Many frames in one call: more than one gathered write holds (IOV_MAX pieces), an empty
// payload among them, each read back whole and in order; one frame over the limit anywhere
// in the list writes nothing at all.
TEST(Frame, FrameListsGoOutWholeAndInOrder) {
  SocketPair sp;
  std::vector<std::vector<std::uint8_t>> payloads;
  // The texts differ, so a lost or swapped frame is noticed. Headers and digits add up to about 11
  // KB, which the socket buffer holds, so one thread can write everything and then read.
  for (std::size_t i = 0; i < 1500; ++i) {
    std::string text = i == 700 ? "" : std::to_string(i);
    payloads.emplace_back(text.begin(), text.end());
  }
  // The spans only point into payloads, which must stay alive and unchanged while they are used.
  std::vector<std::span<const std::uint8_t>> spans(payloads.begin(), payloads.end());
  ASSERT_TRUE(write_frame_payloads(sp.a(), spans).has_value());
  for (const auto& want : payloads) {
    auto got = read_frame_payload(sp.b());
    ASSERT_TRUE(got.has_value() && got->has_value());
    ASSERT_EQ(**got, want);
  }
  EXPECT_TRUE(sp.drain_b().empty());

  std::vector<std::uint8_t> raw(MAX_FRAME_LEN + 1);
  // The oversized payload sits second, so sizes must be checked for the whole list before the
  // first frame is sent.
  spans = {payloads[1], raw, payloads[2]};
  EXPECT_EQ(write_frame_payloads(sp.a(), spans).error(), FrameError::too_large(MAX_FRAME_LEN + 1));
  EXPECT_TRUE(sp.drain_b().empty());
}

TEST(Frame, OversizedHeaderIsRefusedWithoutWaitingForThePayload) {
  SocketPair sp;
  // The sender stays connected and sends nothing more: a reader that tried to take the
  // payload would run into the receive timeout and report Io instead.
  sp.send_raw(header(MAX_FRAME_LEN + 1));
  auto r = read_client_frame(sp.b());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FrameError::too_large(MAX_FRAME_LEN + 1));

  // Also shows that the refused read took just the four header bytes, since this header is read
  // from its start. The largest 32-bit length must be refused without wrapping to a small number.
  sp.send_raw(header(0xFFFFFFFF));
  EXPECT_EQ(read_frame_payload(sp.b()).error(), FrameError::too_large(0xFFFFFFFF));
}

TEST(Frame, HeaderAtTheLimitWaitsForItsPayload) {
  SocketPair sp;
  // Exactly the limit is allowed; only a larger length is refused.
  sp.send_raw(header(MAX_FRAME_LEN));
  std::thread writer([&] {
    std::vector<std::uint8_t> payload(MAX_FRAME_LEN, 0x5A);
    std::size_t off = 0;
    // A write may take only part of the data, so the loop continues from where the last one
    // stopped.
    while (off < payload.size()) {
      ssize_t n = ::write(sp.a(), payload.data() + off, payload.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  });
  auto r = read_frame_payload(sp.b());
  writer.join();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->size(), MAX_FRAME_LEN);
}

TEST(Frame, CloseInsideTheHeaderIsAQuietEnd) {
  // Covers a close after 0, 1, 2 and 3 header bytes. Bytes sent before the close can still be read
  // from b.
  for (std::size_t sent = 0; sent < 4; ++sent) {
    SocketPair sp;
    auto h = header(4);
    h.resize(sent);
    if (!h.empty()) sp.send_raw(h);
    sp.close_a();
    auto r = read_client_frame(sp.b());
    ASSERT_TRUE(r.has_value()) << sent << " bytes: " << r.error().to_string();
    EXPECT_FALSE(r->has_value()) << sent << " bytes";
  }
}

TEST(Frame, CloseInsideThePayloadIsEarlyEof) {
  SocketPair sp;
  // The header promises four bytes and two arrive. Once a header is complete, a missing payload is
  // an error and no longer a quiet end.
  auto bytes = header(4);
  bytes.push_back(0x00);
  bytes.push_back(0x07);
  sp.send_raw(bytes);
  sp.close_a();
  auto r = read_server_frame(sp.b());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FrameError::io(IoError::unexpected_eof()));
  EXPECT_EQ(r.error().to_string(), "io: early eof");
}

TEST(Frame, UndecodablePayloadLeavesTheStreamAtTheNextFrame) {
  SocketPair sp;
  // Three frames in one write. Each payload is taken off the stream in full before it is decoded,
  // so the two failures leave the reader at the next header.
  auto bytes = header(0);                      // empty payload
  auto bad = hex("00 00 00 02 01 06");         // request index 6
  auto good = hex("00 00 00 04 01 00 00 03");  // Hello
  bytes.insert(bytes.end(), bad.begin(), bad.end());
  bytes.insert(bytes.end(), good.begin(), good.end());
  sp.send_raw(bytes);

  auto empty = read_client_frame(sp.b());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), FrameError::codec(CodecErrorKind::UnexpectedEnd));
  auto unknown = read_client_frame(sp.b());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), FrameError::codec(CodecErrorKind::InvalidDecodeValue));
  auto hello = read_client_frame(sp.b());
  ASSERT_TRUE(hello.has_value() && hello->has_value());
  EXPECT_EQ(**hello, (ClientFrame{1, request::Hello{std::nullopt, 3}}));
}

// The buffered reader of an event stream: frames that arrive many to a read, a few bytes at a
// time, or larger than its buffer come out whole and in order, and it ends and fails where
// read_server_frame does.
TEST(ServerFrameReader, GivesTheFramesTheyWereWrittenAsHoweverTheyArrive) {
  std::vector<ServerFrame> frames;
  // Text lengths run through i * 37 % 300, so frame 0 is empty and frame 9 has 33 bytes, which
  // puts frame boundaries at irregular places in the reader's buffer.
  for (int i = 0; i < 50; ++i)
    frames.push_back(server::Event{DaemonEvent{kSampleId, std::string(i * 37 % 300, 'a' + i % 26)}});
  frames.insert(frames.begin() + 10, server::Reply{7, reply::Ack{}});
  // Larger than the reader's chunk, then small ones again after its room has shrunk.
  frames.insert(frames.begin() + 20,
                server::Event{DaemonEvent{kSampleId, std::string(3 * ServerFrameReader::kFrameReadChunk + 5, 'z')}});
  frames.insert(frames.begin() + 21, server::Event{DaemonEvent{kSampleId, R"({"type":"bell"})"}});
  // The stream is assembled by hand, so it can be cut at places that ignore frame boundaries.
  std::vector<std::uint8_t> wire;
  for (const auto& f : frames) {
    Bytes payload = encode_server_frame(f);
    auto h = header(static_cast<std::uint32_t>(payload.size()));
    wire.insert(wire.end(), h.begin(), h.end());
    wire.insert(wire.end(), payload.begin(), payload.end());
  }
  // Everything at once, then 7 bytes, which splits headers, then 4093, which drifts against the
  // frames. The sizes apply to the writes; a read may still find several pieces waiting.
  for (std::size_t piece : {wire.size(), std::size_t{7}, std::size_t{4093}}) {
    SocketPair sp;
    std::thread writer([&] {
      for (std::size_t off = 0; off < wire.size(); off += piece) {
        const std::size_t n = std::min(piece, wire.size() - off);
        std::size_t done = 0;
        while (done < n) {
          ssize_t w = ::write(sp.a(), wire.data() + off + done, n - done);
          if (w <= 0) return;
          done += static_cast<std::size_t>(w);
        }
      }
      // Gives the reader an end of stream after the last frame; without it the final next() would
      // wait for the timeout.
      sp.close_a();
    });
    ServerFrameReader reader(sp.b());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto r = reader.next();
      ASSERT_TRUE(r.has_value()) << "piece " << piece << ", frame " << i << ": " << r.error().to_string();
      ASSERT_TRUE(r->has_value()) << "piece " << piece << ", frame " << i;
      EXPECT_EQ(**r, frames[i]) << "piece " << piece << ", frame " << i;
    }
    auto end = reader.next();
    writer.join();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

TEST(ServerFrameReader, EndsAndFailsAsTheUnbufferedReadDoes) {
  // Repeats the header cases of the plain read, so both ways of reading must agree on what counts
  // as a quiet end.
  for (std::size_t sent = 0; sent < 4; ++sent) {
    SocketPair sp;
    auto h = header(4);
    h.resize(sent);
    if (!h.empty()) sp.send_raw(h);
    sp.close_a();
    auto r = ServerFrameReader(sp.b()).next();
    ASSERT_TRUE(r.has_value()) << sent << " header bytes";
    EXPECT_FALSE(r->has_value()) << sent << " header bytes";
  }
  {
    SocketPair sp;
    auto bytes = header(4);
    bytes.push_back(0x00);
    bytes.push_back(0x07);
    sp.send_raw(bytes);
    sp.close_a();
    auto r = ServerFrameReader(sp.b()).next();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), FrameError::io(IoError::unexpected_eof()));
  }
  {
    // Refused at the header, with the sender still connected and silent.
    SocketPair sp;
    sp.send_raw(header(MAX_FRAME_LEN + 1));
    auto r = ServerFrameReader(sp.b()).next();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), FrameError::too_large(MAX_FRAME_LEN + 1));
  }
  {
    // A payload that does not decode fails alone; the next frame follows.
    SocketPair sp;
    // One payload byte, 07, which is no known server frame index.
    auto bytes = hex("00 00 00 01 07");
    Bytes good = encode_server_frame(ServerFrame{server::Reply{3, reply::Ack{}}});
    auto h = header(static_cast<std::uint32_t>(good.size()));
    bytes.insert(bytes.end(), h.begin(), h.end());
    bytes.insert(bytes.end(), good.begin(), good.end());
    sp.send_raw(bytes);
    // One reader serves both calls, because its buffer may already hold the second frame and a new
    // reader would not see it.
    ServerFrameReader reader(sp.b());
    auto bad = reader.next();
    ASSERT_FALSE(bad.has_value());
    // The expected error comes from the decoder itself, so the reader must pass it on unchanged.
    EXPECT_EQ(bad.error(), decode_daemon_reply(hex("07")).error());
    auto next = reader.next();
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_EQ(**next, (ServerFrame{server::Reply{3, reply::Ack{}}}));
  }
  // Constructing a reader on a bad descriptor reports nothing; the error appears at the first
  // next().
  EXPECT_EQ(ServerFrameReader(-1).next().error(), FrameError::os(EBADF));
}

TEST(Frame, WriteToAClosedPeerIsAnErrorNotASignal) {
  SocketPair sp;
  sp.close_b();
  // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
  auto r = write_frame(sp.a(), ServerFrame{server::Reply{1, reply::Ack{}}});
  ASSERT_FALSE(r.has_value());
  // The failed write has to reach the caller as EPIPE.
  EXPECT_EQ(r.error(), FrameError::os(EPIPE));
}

TEST(Frame, ReadErrorsAreIo) {
  auto r = read_frame_payload(-1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FrameError::os(EBADF));
}

// Socket-only calls fail on a pipe with ENOTSOCK, so frame reading and writing must also manage
// with plain descriptors.
TEST(Frame, WorksOnPipesToo) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The 23 bytes fit in the pipe's buffer, so the write returns before anyone reads.
  ASSERT_TRUE(write_frame(p[1], ClientFrame{5, request::Kill{kSampleId}}).has_value());
  ::close(p[1]);
  auto r = read_client_frame(p[0]);
  ::close(p[0]);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, (ClientFrame{5, request::Kill{kSampleId}}));
}

}  // namespace
}  // namespace corvel::protocol
