/*
 * Turns requests and server frames into bytes and back. Writer appends to a buffer the caller
 * owns, Reader moves a position through a borrowed span, and the write_ and read_ functions built
 * on them fix the order of the fields, so the two sides must change together. A value that cannot
 * be coded ends in fail(), whose exception unwinds through the nested helpers to the public
 * function, which returns its kind as a FrameError. No state is kept between calls.
 */
#include <corvel/protocol/codec.hpp>

#include <corvel/base/util.hpp>

#include <limits>
#include <string_view>
#include <type_traits>

namespace corvel::protocol {
namespace {

// Thrown inside this file only; every public entry point turns it into a FrameError.
struct CodecFailure {
  CodecErrorKind kind;
};

[[noreturn]] void fail(CodecErrorKind kind) {
  throw CodecFailure{kind};
}

// Below 0x80, so this one byte is also its own varint: the writer pushes it directly and the
// reader may read it as a varint.
constexpr std::uint8_t kSessionIdLen = 16;

// ---- encoding --------------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  // Seven bits a byte, lowest first, with the top bit set while more follow. 300 (0x12C) gives
  // 0xAC, leaves 2 after the shift, and ends with 0x02. Zero still writes one byte.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }

  void index(std::size_t i) { varint(i); }

  void raw(std::string_view bytes) {
    varint(bytes.size());
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void raw(std::span<const std::uint8_t> bytes) {
    varint(bytes.size());
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

  // The client's texts all come from UTF-8 sources; one that is not is refused rather than
  // sent for the daemon to reject after the connection has been spent.
  void text(std::string_view t) {
    if (!core::is_valid_utf8(t)) fail(CodecErrorKind::InvalidEncodeValue);
    raw(t);
  }

  // An absent text is the single byte 0, while a present but empty one is 1 followed by length 0,
  // so the two stay distinct.
  void opt_text(const std::optional<std::string>& t) {
    if (!t) {
      out_.push_back(0);
      return;
    }
    out_.push_back(1);
    text(*t);
  }

  void session_id(const SessionId& id) {
    out_.push_back(kSessionIdLen);
    out_.insert(out_.end(), id.bytes().begin(), id.bytes().end());
  }

 private:
  Bytes& out_;
};

// The variant's index goes first and picks the case in read_request, so reordering DaemonRequest
// changes the wire. Each branch below writes its fields in the order that the matching case reads
// them.
void write_request(Writer& w, const DaemonRequest& req) {
  w.index(req.index());
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, request::Hello>) {
          w.opt_text(r.client);
          w.varint(r.protocol_version);
        } else if constexpr (std::is_same_v<R, request::Spawn>) {
          const SpawnOpts& o = r.opts;
          w.text(o.cwd);
          w.varint(o.rows);
          w.varint(o.cols);
          w.opt_text(o.shell);
          // The pair count comes before the pairs; the decoder checks it against its limits before
          // it reserves room.
          w.varint(o.env.size());
          for (const auto& [name, value] : o.env) {
            w.text(name);
            w.text(value);
          }
          w.opt_text(o.zdotdir);
          w.text(o.transcript_dir);
        } else if constexpr (std::is_same_v<R, request::Write>) {
          w.session_id(r.session_id);
          w.raw(std::span<const std::uint8_t>(r.data));
        } else if constexpr (std::is_same_v<R, request::Resize>) {
          w.session_id(r.session_id);
          w.varint(r.rows);
          w.varint(r.cols);
        } else if constexpr (std::is_same_v<R, request::Kill>) {
          w.session_id(r.session_id);
        } else if constexpr (std::is_same_v<R, request::SetCwd>) {
          w.session_id(r.session_id);
          w.text(r.cwd);
        }
      },
      req);
}

// Uses raw() for its strings and not text(), so nothing here calls fail(); that is why
// append_server_frame needs no try block.
void write_server_frame(Writer& w, const ServerFrame& frame) {
  w.index(frame.index());
  if (const auto* rep = std::get_if<server::Reply>(&frame)) {
    w.varint(rep->id);
    if (rep->result) {
      w.index(0);
      const DaemonReply& r = *rep->result;
      // An Ack has no fields, so its index is the whole reply.
      w.index(r.index());
      if (const auto* h = std::get_if<reply::Hello>(&r)) {
        w.varint(h->protocol_version);
        w.varint(h->daemon_pid);
      } else if (const auto* s = std::get_if<reply::Spawn>(&r)) {
        w.session_id(s->session_id);
      }
    } else {
      w.index(1);
      const DaemonError& e = rep->result.error();
      w.varint(static_cast<std::uint32_t>(e.code));
      // Error texts carry operating-system messages and caller input; a stray invalid
      // sequence must not turn the answer into a frame the client cannot decode.
      if (core::is_valid_utf8(e.message)) {
        w.raw(e.message);
      } else {
        w.raw(core::utf8_lossy(e.message));
      }
    }
  } else {
    const DaemonEvent& ev = std::get<server::Event>(frame).event;
    w.index(0);  // SessionJson, the only event kind
    w.session_id(ev.session_id);
    // Written without a UTF-8 check, and read back the same way by bytes_as_string().
    w.raw(ev.json);
  }
}

// ---- decoding --------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  // At most ceil(bits/7) bytes; the last one allowed may not continue and may not carry
  // bits beyond the type's width (16: <= 3, 32: <= 15, 64: <= 1).
  template <typename T>
  T varint() {
    static_assert(std::is_unsigned_v<T>);
    constexpr unsigned kBits = std::numeric_limits<T>::digits;
    constexpr unsigned kMaxBytes = (kBits + 6) / 7;
    // The largest value the last byte may hold. For 16 bits, kMaxBytes is 22 / 7 = 3; two bytes
    // carry 14 bits, leaving 2 for the third, so the limit is (1 << 2) - 1 = 3.
    constexpr unsigned kLastLimit = (1u << (kBits - 7 * (kMaxBytes - 1))) - 1;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < kMaxBytes; ++i) {
      std::uint8_t b = byte();
      if (i == kMaxBytes - 1) {
        // The limit is below 0x80, so this one test refuses both a continuation bit and bits
        // beyond the width.
        if (b > kLastLimit) fail(CodecErrorKind::BadVarint);
        value |= static_cast<std::uint64_t>(b) << (7 * i);
        break;
      }
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      // A clear top bit ends the number early. Padding is accepted: 0x85 0x00 reads as 5, just
      // like 0x05.
      if (!(b & 0x80)) break;
    }
    return static_cast<T>(value);
  }

  // Enum variant index, a 32-bit varint; anything above `last` is an unknown variant.
  std::uint32_t index(std::uint32_t last) {
    std::uint32_t i = varint<std::uint32_t>();
    if (i > last) fail(CodecErrorKind::InvalidDecodeValue);
    return i;
  }

  std::uint8_t byte() {
    if (pos_ >= in_.size()) fail(CodecErrorKind::UnexpectedEnd);
    return in_[pos_++];
  }

  // A length prefix is checked against what remains before anything is copied, so a
  // hostile length cannot make the decoder allocate.
  std::span<const std::uint8_t> raw() {
    std::uint64_t len = varint<std::uint64_t>();
    // Compared by subtraction because pos_ + len could wrap for a huge len. pos_ does not pass the
    // end, so the difference cannot go below zero.
    if (len > in_.size() - pos_) fail(CodecErrorKind::UnexpectedEnd);
    // A view into the payload, not a copy; bytes(), text() and bytes_as_string() make the copies
    // that outlive it.
    auto out = in_.subspan(pos_, static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
    return out;
  }

  std::vector<std::uint8_t> bytes() {
    auto r = raw();
    return {r.begin(), r.end()};
  }

  std::string text() {
    auto r = raw();
    std::string_view t(reinterpret_cast<const char*>(r.data()), r.size());
    if (!core::is_valid_utf8(t)) fail(CodecErrorKind::InvalidUtf8);
    return std::string(t);
  }

  std::string bytes_as_string() {
    auto r = raw();
    return std::string(reinterpret_cast<const char*>(r.data()), r.size());
  }

  bool option_marker() {
    std::uint8_t m = byte();
    if (m > 1) fail(CodecErrorKind::InvalidOptionTag);
    return m == 1;
  }

  std::optional<std::string> opt_text() {
    if (!option_marker()) return std::nullopt;
    return text();
  }

  SessionId session_id() {
    std::uint64_t len = varint<std::uint64_t>();
    // The loop below reads the id's fixed size whatever the prefix says, so any other length must
    // be refused first.
    if (len != kSessionIdLen) fail(CodecErrorKind::InvalidDecodeValue);
    SessionId id;
    for (auto& b : id.uuid.bytes) b = byte();
    return id;
  }

  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Too large an environment is not a codec failure: the function sets refusal and returns normally,
// so the frame keeps its id and can be answered. The fields after the environment then stay unread
// at their defaults, which is allowed because decoding does not require the payload to be used up.
SpawnOpts read_spawn_opts(Reader& r, std::optional<std::string>& refusal) {
  SpawnOpts o;
  o.cwd = r.text();
  o.rows = r.varint<std::uint16_t>();
  o.cols = r.varint<std::uint16_t>();
  o.shell = r.opt_text();
  std::uint64_t count = r.varint<std::uint64_t>();
  // Checked before anything is built: each decoded pair costs far more than its two bytes
  // on the wire, so a frame of millions of empty pairs would cost hundreds of megabytes.
  // Each pair takes at least two bytes: a count beyond that is a payload that ends early.
  if (count > r.remaining() / 2) fail(CodecErrorKind::UnexpectedEnd);
  if (count > kMaxSpawnEnvEntries) {
    refusal = "environment has " + std::to_string(count) + " entries; at most " + std::to_string(kMaxSpawnEnvEntries) +
              " are accepted";
    return o;
  }
  // The count is at most kMaxSpawnEnvEntries by now, which bounds this reservation.
  o.env.reserve(static_cast<std::size_t>(count));
  std::size_t bytes = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string name = r.text();
    std::string value = r.text();
    bytes += name.size() + value.size();
    // Tested after each pair, before it is stored. A total of exactly kMaxSpawnEnvBytes still
    // passes.
    if (bytes > kMaxSpawnEnvBytes) {
      refusal = "environment holds more than " + std::to_string(kMaxSpawnEnvBytes) + " bytes of names and values";
      // Drops the pairs read so far, so a refused request carries no partial environment.
      o.env.clear();
      return o;
    }
    o.env.emplace_back(std::move(name), std::move(value));
  }
  o.zdotdir = r.opt_text();
  o.transcript_dir = r.text();
  return o;
}

// The bound 5 is the last index of DaemonRequest, and index() refuses anything above it, so the
// default case can only be SetCwd. A new request type needs a higher bound and its own case.
DaemonRequest read_request(Reader& r) {
  switch (r.index(5)) {
    case 0: {
      request::Hello h;
      h.client = r.opt_text();
      h.protocol_version = r.varint<std::uint16_t>();
      return h;
    }
    case 1: {
      request::Spawn sp;
      sp.opts = read_spawn_opts(r, sp.refusal);
      return sp;
    }
    case 2: {
      request::Write w;
      w.session_id = r.session_id();
      w.data = r.bytes();
      return w;
    }
    case 3: {
      request::Resize z;
      z.session_id = r.session_id();
      z.rows = r.varint<std::uint16_t>();
      z.cols = r.varint<std::uint16_t>();
      return z;
    }
    case 4:
      return request::Kill{r.session_id()};
    default: {
      request::SetCwd c;
      c.session_id = r.session_id();
      c.cwd = r.text();
      return c;
    }
  }
}

// As in read_request, the bound leaves index 2 alone for the default case, an Ack.
DaemonReply read_reply(Reader& r) {
  switch (r.index(2)) {
    case 0: {
      reply::Hello h;
      h.protocol_version = r.varint<std::uint16_t>();
      h.daemon_pid = r.varint<std::uint32_t>();
      return h;
    }
    case 1:
      return reply::Spawn{r.session_id()};
    default:
      return reply::Ack{};
  }
}

ServerFrame read_server_frame(Reader& r) {
  if (r.index(1) == 0) {
    server::Reply rep;
    rep.id = r.varint<std::uint64_t>();
    if (r.index(1) == 0) {
      rep.result = read_reply(r);
    } else {
      DaemonError e;
      // index() has already refused values above kLastDaemonErrorCode, so the cast yields a
      // declared code. That constant must grow with the enum.
      e.code = static_cast<DaemonErrorCode>(r.index(kLastDaemonErrorCode));
      e.message = r.text();
      rep.result = std::unexpected(std::move(e));
    }
    return rep;
  }
  // The value is not needed, but reading it moves past the byte and refuses any other event kind.
  r.index(0);  // SessionJson is the only event kind
  server::Event ev;
  ev.event.session_id = r.session_id();
  ev.event.json = r.bytes_as_string();
  return ev;
}

}  // namespace

// out may already hold the caller's bytes, such as a frame header. With 4 bytes there and a bad
// text halfway through the request, the resize cuts back to those 4. Only CodecFailure is caught;
// other exceptions, such as a failed allocation, pass through.
std::expected<void, FrameError> append_daemon_request(Bytes& out, const ClientFrame& frame) {
  const std::size_t mark = out.size();
  try {
    Writer w(out);
    w.varint(frame.id);
    write_request(w, frame.request);
  } catch (const CodecFailure& f) {
    out.resize(mark);
    return std::unexpected(FrameError::codec(f.kind));
  }
  return {};
}

std::expected<Bytes, FrameError> encode_daemon_request(const ClientFrame& frame) {
  Bytes out;
  if (auto r = append_daemon_request(out, frame); !r) return std::unexpected(r.error());
  return out;
}

void append_server_frame(Bytes& out, const ServerFrame& frame) {
  Writer w(out);
  write_server_frame(w, frame);
}

Bytes encode_server_frame(const ServerFrame& frame) {
  Bytes out;
  append_server_frame(out, frame);
  return out;
}

// Returns once the last field is read, without asking whether bytes remain. A failure at any depth
// discards the half-built frame, so the caller gets a whole frame or an error.
std::expected<ClientFrame, FrameError> decode_client_frame(std::span<const std::uint8_t> payload) {
  try {
    Reader r(payload);
    ClientFrame f;
    f.id = r.varint<std::uint64_t>();
    f.request = read_request(r);
    return f;
  } catch (const CodecFailure& f) {
    return std::unexpected(FrameError::codec(f.kind));
  }
}

std::expected<ServerFrame, FrameError> decode_daemon_reply(std::span<const std::uint8_t> payload) {
  try {
    Reader r(payload);
    return read_server_frame(r);
  } catch (const CodecFailure& f) {
    return std::unexpected(FrameError::codec(f.kind));
  }
}

}  // namespace corvel::protocol
