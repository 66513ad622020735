// What corveld says when something else already holds its socket path.
#include "support/daemon_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

using namespace corvel;
using namespace corvel::testing;
using namespace std::chrono_literals;

namespace {

// Listens at a path and treats the first connection with `behave`.
class FakePeer {
 public:
  // Listens on the caller's own thread, so a daemon started right after construction can already
  // connect; its connection waits in the backlog until the thread accepts it.
  FakePeer(const std::string& path, std::function<void(int)> behave) {
    auto l = protocol::listen_unix(path);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this, behave] {
      auto c = protocol::accept_unix(listener_.get());
      if (!c) return;
      behave(c->get());
      // Hold the connection until the daemon under test has given up on it.
      char b;
      // Without this loop the connection would close as soon as `behave` returned, and the silence
      // case would look like a hang-up. A read that returns 0 or fails ends it.
      while (!done_ && ::read(c->get(), &b, 1) > 0) {
      }
    });
  }
  ~FakePeer() {
    // The flag stops the read loop between reads and the shutdown wakes a waiting accept. Neither
    // wakes a read that is already blocked: that one ends when the daemon's side closes.
    done_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    // Joined before the members go, since the thread still uses `listener_` and `done_`.
    thread_.join();
  }

 private:
  protocol::UniqueFd listener_;
  std::thread thread_;
  std::atomic<bool> done_{false};
};

void read_hello(int fd) {
  (void)protocol::read_client_frame(fd);
}

// Answers only after a read of the client's frame, and under id 1 whatever id that frame carried.
void reply(int fd, protocol::ReplyResult result) {
  read_hello(fd);
  (void)protocol::write_frame(fd, protocol::ServerFrame{protocol::server::Reply{1, std::move(result)}});
}

}  // namespace

TEST(Preflight, AnswersAtThePathStopTheStart) {
  TempDir dir;
  const std::string p = (dir.path() / "peer.sock").string();
  auto sid = *core::SessionId::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  struct Case {
    const char* name;
    std::function<void(int)> behave;
    std::string error;
  } cases[] = {
      {"event first",
       [&](int fd) {
         (void)protocol::write_frame(
             fd, protocol::ServerFrame{protocol::server::Event{protocol::DaemonEvent{sid, R"({"type":"bell"})"}}});
       },
       "daemon at " + p + " closed connection during hello probe"},
      {"hello 3",
       [](int fd) {
         reply(fd, protocol::reply::Hello{3, 42});
       },
       "corveld already appears to be running at " + p},
      {"hello 2",
       [](int fd) {
         reply(fd, protocol::reply::Hello{2, 42});
       },
       "daemon at " + p + " reports incompatible PROTOCOL_VERSION 2 (expected 3); restart the daemon"},
      {"ack", [](int fd) { reply(fd, protocol::reply::Ack{}); },
       "daemon at " + p + " returned unexpected hello response: Ack"},
      {"spawn", [&](int fd) { reply(fd, protocol::reply::Spawn{sid}); },
       "daemon at " + p + " returned unexpected hello response: Spawn { session_id: SessionId(" + sid.to_string() +
           ") }"},
      {"error reply",
       [](int fd) {
         reply(fd, std::unexpected(protocol::DaemonError{protocol::DaemonErrorCode::ProtocolMismatch, "nope"}));
       },
       "daemon at " + p + " rejected hello probe: ProtocolMismatch: nope"},
      {"header then close",
       [](int fd) {
         read_hello(fd);
         std::uint8_t half[2] = {0, 0};
         (void)::write(fd, half, 2);
         ::shutdown(fd, SHUT_WR);
       },
       "daemon at " + p + " closed connection during hello probe"},
      {"cut payload",
       [](int fd) {
         read_hello(fd);
         // Read as a big-endian length, the first four bytes announce nine bytes of payload; one
         // follows and eight are missing. The stream ends inside a frame, which is reported as an
         // io error, while the cut header above counts as a closed connection.
         std::uint8_t part[5] = {0, 0, 0, 9, 0};
         (void)::write(fd, part, 5);
         ::shutdown(fd, SHUT_WR);
       },
       "daemon at " + p + " did not respond to hello probe: io: early eof"},
      {"silence", [](int) {}, "daemon at " + p + " did not respond to hello probe: no answer within 2000 ms"},
  };
  for (auto& c : cases) {
    // Declared before the daemon, so it is destroyed after it: by then the daemon is gone, its end
    // of the connection is closed and the peer's thread can be joined.
    FakePeer peer(p, c.behave);
    DaemonProcess d(dir.path(), {"--socket", p});
    EXPECT_EQ(d.wait(20s), 1) << c.name;
    EXPECT_EQ(d.stderr_text(), "Error: " + c.error + "\n") << c.name;
    EXPECT_TRUE(fs::exists(p)) << c.name;  // another's socket is never touched
    // A bind refuses a name that exists, and closing a listener leaves its name behind, so the
    // next case needs it removed.
    fs::remove(p);
  }
}

TEST(Preflight, PathsThatCannotServe) {
  TempDir dir;
  const std::string file = (dir.path() / "plain").string();
  std::ofstream(file) << "keep me";
  const std::string link = (dir.path() / "link.sock").string();
  const std::string live = (dir.path() / "live.sock").string();
  // Kept open so that the link leads to a working socket: the refusal is then for the link itself,
  // not for a dead target.
  auto listener = protocol::listen_unix(live);
  ASSERT_TRUE(listener);
  fs::create_symlink(live, link);
  // The 120-character name alone exceeds the 108 bytes Linux has for a Unix socket path.
  const std::string too_long = (dir.path() / std::string(120, 'x')).string();

  struct Case {
    std::string path;
    std::string report;
  } cases[] = {
      {file, "Error: daemon socket path exists and is not a Unix socket: " + file + "\n"},
      {link, "Error: daemon socket path exists and is not a Unix socket: " + link + "\n"},
      {too_long, "Error: bind socket " + too_long + "\n\nCaused by:\n    "},
      {"", "Error: bind socket \n\nCaused by:\n    "},
      {file + "/sub.sock",
       "Error: create socket directory " + file + "\n\nCaused by:\n    Not a directory (os error 20)\n"},
  };
  for (auto& c : cases) {
    DaemonProcess d(dir.path(), {"--socket", c.path});
    EXPECT_EQ(d.wait(20s), 1) << c.path;
    // Compares only the beginning, since two of the reports stop where the system's own cause text
    // follows.
    EXPECT_EQ(d.stderr_text().substr(0, c.report.size()), c.report) << c.path;
  }
  // Two cases use this file, once as the socket and once as its folder; neither may have changed
  // it.
  std::ifstream in(file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

TEST(Preflight, AListenerWithoutRoomIsGivenUpOnInTime) {
  TempDir dir;
  const std::string p = (dir.path() / "full.sock").string();
  // Bound with the smallest backlog and never accepting: once it is full, a connect can
  // only wait for room, and the start must not wait without end.
  auto addr = protocol::unix_socket_address(p);
  ASSERT_TRUE(addr);
  protocol::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr->first), addr->second), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<protocol::UniqueFd> queued;
  // A connect that fails within its 50 ms is taken as the sign of a full queue and ends the loop;
  // 16 is only an upper bound. If room were left, the daemon would connect and report an
  // unanswered hello instead.
  for (int i = 0; i < 16; ++i) {
    auto c = protocol::connect_unix(p, 50ms);
    if (!c) break;
    queued.push_back(std::move(*c));
  }
  DaemonProcess d(dir.path(), {"--socket", p});
  EXPECT_EQ(d.wait(20s), 1);
  EXPECT_EQ(d.stderr_text(),
            "Error: daemon socket exists but could not connect to " + p + ": no answer within 2000 ms\n");
  EXPECT_TRUE(fs::exists(p));
}

TEST(Preflight, SocketPathRules) {
  TempDir dir;
  // First "--socket" with a value wins; a trailing "--socket" is no value.
  const std::string a = (dir.path() / "a.sock").string();
  const std::string b = (dir.path() / "b.sock").string();
  {
    DaemonProcess d(dir.path(), {"--verbose", "--socket", a, "--socket", b});
    EXPECT_TRUE(d.wait_listening(a));
    EXPECT_FALSE(fs::exists(b));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(20s), 0);
  }
  {
    // Default rule: <XDG data>/com.tarvo.osmira/sock/corveld.sock, folder mode 0700.
    fs::create_directories(dir.path() / "data" / "com.tarvo.osmira" / "sock");
    // Opened to everyone beforehand, so the check for owner_all below shows that a folder which
    // already exists is tightened too.
    fs::permissions(dir.path() / "data" / "com.tarvo.osmira" / "sock", fs::perms::all);
    DaemonProcess d(dir.path(), {"--socket"});
    const std::string def = (dir.path() / "data" / "com.tarvo.osmira" / "sock" / "corveld.sock").string();
    EXPECT_TRUE(d.wait_listening(def)) << d.stderr_text();
    EXPECT_EQ(fs::status(fs::path(def).parent_path()).permissions(), fs::perms::owner_all);
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(20s), 0);
    // Looked at only after the exit, because the socket has to last as long as the daemon serves
    // it.
    EXPECT_FALSE(fs::exists(def));
  }
}
