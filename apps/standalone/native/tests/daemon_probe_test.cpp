// The probe against a stub daemon on a temporary socket: one connection, the Hello read and
// checked, then whatever the case scripts.

#include <corvel/app/daemon_diag.hpp>

#include <corvel/protocol/frame.hpp>
#include <corvel/protocol/socket.hpp>

#include "support/stub_daemon.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace corvel::app {
namespace {

using namespace std::chrono_literals;
using fixture::event_frame;
using fixture::hello_reply;
using fixture::send_raw;
using fixture::StubDaemon;
using protocol::ServerFrame;
namespace server = protocol::server;
namespace reply = protocol::reply;

// Runs probe_daemon against scripted peers and against paths where nobody listens, and checks the
// availability flag, the daemon's data and the error text in its result. A scripted case sets up a
// fresh folder and a StubDaemon first, because the socket has to be listening before the probe
// connects. The script then receives the connection's descriptor and answers with whole frames or
// raw bytes. The stub keeps the first frame it read, which is compared with kHello; since that
// frame has id 1, only a reply with id 1 counts as its answer.
const protocol::ClientFrame kHello{1, protocol::request::Hello{"corvel-standalone", 3}};

// The script runs on the stub's side of the connection. The error is compared as a prefix, so a
// case can leave out a tail such as the decoder's own detail after "wire: ".
struct Case {
  const char* name;
  std::function<void(int)> script;
  std::optional<std::string> error;  // none: available
};

TEST(DaemonProbe, AnswersOfAStubDaemon) {
  const Case cases[] = {
      {"reply", [](int fd) { ASSERT_TRUE(protocol::write_frame(fd, hello_reply())); }, std::nullopt},
      {"events before the reply",
       [](int fd) {
         // Events may arrive ahead of the reply, so the probe has to read past all three and still
         // accept the fourth frame.
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(protocol::write_frame(fd, event_frame()));
         ASSERT_TRUE(protocol::write_frame(fd, hello_reply()));
       },
       std::nullopt},
      {"other id", [](int fd) { ASSERT_TRUE(protocol::write_frame(fd, hello_reply(2))); },
       "unexpected daemon response id: 2"},
      {"error reply",
       [](int fd) {
         // The id matches the request, so this is a valid answer that carries a failure, and the
         // daemon's message reaches the probe's error without a prefix.
         ServerFrame f =
             server::Reply{1, std::unexpected(protocol::DaemonError{protocol::DaemonErrorCode::ProtocolMismatch,
                                                                    "unsupported protocol version 3"})};
         ASSERT_TRUE(protocol::write_frame(fd, f));
       },
       "unsupported protocol version 3"},
      {"other reply",
       [](int fd) {
         // The id is right but the kind is not: an Ack does not answer a Hello, and the error
         // names the kind that came.
         ASSERT_TRUE(protocol::write_frame(fd, ServerFrame{server::Reply{1, reply::Ack{}}}));
       },
       "unexpected daemon response: Ack"},
      {"header too large", [](int fd) { send_raw(fd, std::string("\x01\x00\x00\x01", 4)); },
       "daemon response frame too large: 16777217 bytes"},
      {"closed at once", [](int fd) { ::shutdown(fd, SHUT_WR); },
       "daemon response read failed: failed to fill whole buffer"},
      {"payload cut short",
       [](int fd) {
         // The header announces 9 bytes but only one follows before the end of the stream. The
         // explicit length 5 is needed because the text contains zero bytes, at which a plain C
         // string would stop.
         send_raw(fd, std::string("\x00\x00\x00\x09\x00", 5));
         ::shutdown(fd, SHUT_WR);
       },
       "daemon response read failed: failed to fill whole buffer"},
      {"undecodable", [](int fd) { send_raw(fd, std::string("\x00\x00\x00\x01\x07", 5)); },
       "daemon response decode: wire: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempEnv dir;
    const std::string path = (dir.root() / "d.sock").string();
    StubDaemon stub(path, c.script);
    auto probe = probe_daemon(path);
    // The Hello must have gone out unchanged in the failing cases too, since each script answers
    // only after it.
    EXPECT_EQ(stub.first_frame(), kHello);
    EXPECT_EQ(probe.socket_path, path);
    if (!c.error) {
      EXPECT_TRUE(probe.available) << probe.error.value_or("");
      EXPECT_EQ(probe.daemon_pid, 4242u);
      EXPECT_EQ(probe.protocol_version, 3u);
      EXPECT_EQ(probe.error, std::nullopt);
    } else {
      EXPECT_FALSE(probe.available);
      // No pid may be reported with an error, even where a hello_reply did arrive but under the
      // wrong id.
      EXPECT_EQ(probe.daemon_pid, std::nullopt);
      ASSERT_TRUE(probe.error.has_value());
      EXPECT_TRUE(probe.error->starts_with(*c.error)) << *probe.error;
    }
  }
}

// A daemon that never answers costs one read time-out; one that only ever sends events
// costs the whole reply budget. Either way the probe ends.
TEST(DaemonProbe, TimeBoundsOfTheReply) {
  // The times are lower bounds only, so a slow machine cannot fail the test. Events every 5 ms
  // keep any single read from timing out, so only a limit over the whole reply can end the second
  // case; its loop stops once writing to the closed connection fails.
  const std::pair<std::function<void(int)>, std::chrono::milliseconds> cases[] = {
      {[](int) {}, 450ms},
      {[](int fd) {
         while (protocol::write_frame(fd, event_frame())) std::this_thread::sleep_for(5ms);
       },
       900ms},
  };
  for (const auto& [script, at_least] : cases) {
    fixture::TempEnv dir;
    const std::string path = (dir.root() / "d.sock").string();
    StubDaemon stub(path, script);
    auto t0 = std::chrono::steady_clock::now();
    auto probe = probe_daemon(path);
    auto took = std::chrono::steady_clock::now() - t0;
    // Both limits end in the same text; error 11 is EAGAIN on Linux.
    EXPECT_EQ(probe.error, "daemon response read failed: Resource temporarily unavailable (os error 11)");
    EXPECT_GE(took, at_least);
  }
}

TEST(DaemonProbe, PathsThatReachNoDaemon) {
  fixture::TempEnv dir;
  EXPECT_EQ(probe_daemon((dir.root() / "none.sock").string()).error, "daemon socket not found");
  EXPECT_EQ(probe_daemon("").error, "daemon socket not found");

  // The listener lives only inside the braces below, but its socket file stays behind. The path
  // therefore exists, and it is the connect that fails, with ECONNREFUSED (111 on Linux).
  const std::string stale = (dir.root() / "stale.sock").string();
  { ASSERT_TRUE(protocol::listen_unix(stale)); }
  EXPECT_EQ(probe_daemon(stale).error, "daemon connect failed: Connection refused (os error 111)");

  // An existing file whose path no socket address can hold.
  std::string deep = dir.root().string();
  while (deep.size() <= protocol::kMaxSocketPathLen) deep += "/dddddddddddddddddddd";
  std::filesystem::create_directories(deep);
  // The file has to exist, or the probe would answer "daemon socket not found" before the length
  // of the path mattered.
  fixture::write_file(deep + "/x.sock", "");
  auto probe = probe_daemon(deep + "/x.sock");
  ASSERT_TRUE(probe.error.has_value());
  EXPECT_TRUE(probe.error->starts_with("daemon connect failed: socket path is ")) << *probe.error;
}

}  // namespace
}  // namespace corvel::app
