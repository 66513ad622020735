// One Hello to the daemon, on a short-lived connection of its own.

#include <corvel/app/daemon_diag.hpp>

#include <corvel/base/util.hpp>
#include <corvel/protocol/codec.hpp>
#include <corvel/protocol/frame.hpp>
#include <corvel/protocol/socket.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <limits>

namespace corvel::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Turns a millisecond limit into the timeval that SO_RCVTIMEO and SO_SNDTIMEO take. The whole
// seconds go into the first field and the rest, as microseconds, into the second: 1500 ms becomes
// 1 s and 500000 us. On false, errno is still the one setsockopt left, and the callers put it in
// their message.
bool set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  if (limit < 1ms) limit = 1ms;  // zero would mean no bound at all
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

std::string read_failure(const protocol::FrameError& e) {
  using protocol::FrameError;
  if (e.kind() == FrameError::Kind::FrameTooLarge) {
    return "daemon response frame too large: " + std::to_string(e.frame_len()) + " bytes";
  }
  if (e.kind() == FrameError::Kind::Io && e.io_error().kind == protocol::IoError::Kind::UnexpectedEof) {
    return "daemon response read failed: failed to fill whole buffer";
  }
  return "daemon response read failed: " + e.io_error().to_string();
}

// The reply to our Hello, skipping the session events the daemon sends every connection.
std::expected<protocol::reply::Hello, std::string> await_hello(int fd) {
  // Fixed once, before the loop. The socket timeout starts afresh with each receive, so without
  // this deadline a daemon that keeps sending events could hold the probe for as long as it liked.
  const auto deadline = Clock::now() + kProbeReplyBudget;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      // EAGAIN is also what a receive gives when SO_RCVTIMEO runs out, so a spent budget and a
      // silent daemon are reported in the same terms.
      return std::unexpected("daemon response read failed: " + core::os_error_text(EAGAIN));
    }
    // The socket already carries kProbeIoTimeout from hello(), so it is touched only when less
    // than that remains. From then on the time left can only shrink, and each further pass
    // tightens the limit again.
    if (left < kProbeIoTimeout && !set_timeout(fd, SO_RCVTIMEO, left)) {
      return std::unexpected("daemon read timeout setup failed: " + core::os_error_text(errno));
    }
    auto payload = protocol::read_frame_payload(fd);
    if (!payload) return std::unexpected(read_failure(payload.error()));
    // A read can succeed and still bring no payload. That is worded like the unexpected end of
    // file in read_failure.
    if (!*payload) return std::unexpected(std::string("daemon response read failed: failed to fill whole buffer"));
    auto frame = protocol::decode_daemon_reply(**payload);
    if (!frame) return std::unexpected("daemon response decode: " + frame.error().to_string());
    // Events are dropped here because check_daemon_reply treats one as an error.
    if (std::holds_alternative<protocol::server::Event>(*frame)) continue;
    return check_daemon_reply(*frame);
  }
}

std::expected<protocol::reply::Hello, std::string> hello(const std::string& path) {
  struct stat st {};
  // Any failure of stat ends here, a folder that may not be searched as well as a missing file.
  // The file type is not looked at, so a regular file at this path gets as far as the connect.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string("daemon socket not found"));

  // A path that cannot be made into a socket address is refused before a descriptor is opened.
  if (auto addr = protocol::unix_socket_address(path); !addr) {
    return std::unexpected("daemon connect failed: " + addr.error().text);
  }
  protocol::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected("daemon connect failed: " + core::os_error_text(errno));
  // Set before connecting: a listener whose backlog is full would otherwise hold the
  // connect, and with it the dispatcher's thread, without any bound.
  if (!set_timeout(fd.get(), SO_RCVTIMEO, kProbeIoTimeout)) {
    return std::unexpected("daemon read timeout setup failed: " + core::os_error_text(errno));
  }
  if (!set_timeout(fd.get(), SO_SNDTIMEO, kProbeIoTimeout)) {
    return std::unexpected("daemon write timeout setup failed: " + core::os_error_text(errno));
  }
  if (auto c = protocol::connect_unix_fd(fd.get(), path); !c) {
    return std::unexpected("daemon connect failed: " + c.error().text);
  }

  // check_daemon_reply compares the reply's id with this same constant, so the two must change
  // together.
  protocol::ClientFrame request{kProbeRequestId,
                                protocol::request::Hello{std::string(kProbeClientName), protocol::PROTOCOL_VERSION}};
  auto payload = protocol::encode_daemon_request(request);
  if (!payload) return std::unexpected("daemon request encode: " + payload.error().to_string());
  if (payload->size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("daemon request frame too large"));
  }
  if (auto w = protocol::write_frame_payload(fd.get(), *payload); !w) {
    // Only an Io error has an underlying system cause to show; other kinds describe themselves.
    auto cause =
        w.error().kind() == protocol::FrameError::Kind::Io ? w.error().io_error().to_string() : w.error().to_string();
    return std::unexpected("daemon write failed: " + cause);
  }
  return await_hello(fd.get());
}

}  // namespace

// The tests go from the outside in: frame type, id, result, reply type. The id comes before the
// result so that an error answering some other request is not reported as the outcome of this one.
// An error from the daemon is passed on in its own words, without a prefix.
std::expected<protocol::reply::Hello, std::string> check_daemon_reply(const protocol::ServerFrame& frame) {
  const auto* reply = std::get_if<protocol::server::Reply>(&frame);
  if (!reply) return std::unexpected(std::string("unexpected daemon event frame"));
  if (reply->id != kProbeRequestId)
    return std::unexpected("unexpected daemon response id: " + std::to_string(reply->id));
  if (!reply->result) return std::unexpected(reply->result.error().message);
  if (const auto* h = std::get_if<protocol::reply::Hello>(&*reply->result)) return *h;
  return std::unexpected("unexpected daemon response: " + protocol::debug_string(*reply->result));
}

// Failure is part of the result: either available is true with pid and version set, or error says
// why not. The lossy UTF-8 path is for display; the connection uses the path as given.
DaemonProbe probe_daemon(const std::string& socket_path) {
  DaemonProbe probe;
  probe.socket_path = core::utf8_lossy(socket_path);
  auto h = hello(socket_path);
  if (h) {
    probe.available = true;
    probe.daemon_pid = h->daemon_pid;
    probe.protocol_version = h->protocol_version;
  } else {
    probe.error = std::move(h.error());
  }
  return probe;
}

nlohmann::ordered_json to_json(const DaemonProbe& p) {
  nlohmann::ordered_json j;
  j["available"] = p.available;
  j["socket_path"] = p.socket_path;
  // Absent values are written as null, so a reader finds the same five keys whether or not the
  // probe succeeded.
  j["daemon_pid"] = p.daemon_pid ? nlohmann::ordered_json(*p.daemon_pid) : nlohmann::ordered_json(nullptr);
  j["protocol_version"] =
      p.protocol_version ? nlohmann::ordered_json(*p.protocol_version) : nlohmann::ordered_json(nullptr);
  j["error"] = p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace corvel::app
