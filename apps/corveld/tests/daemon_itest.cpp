// The real corveld on a private socket, with real shells.
#include "support/daemon_fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using namespace corvel;
using namespace corvel::testing;
using namespace std::chrono_literals;
namespace req = corvel::protocol::request;
namespace rep = corvel::protocol::reply;
using protocol::DaemonErrorCode;

namespace {

// Sanitizer builds run the same cycles, fewer times: they are many times slower per cycle.
#if defined(CORVEL_ASAN) || defined(CORVEL_TSAN)
constexpr int kConnectCycles = 150, kSpawnCycles = 40;
#else
constexpr int kConnectCycles = 1000, kSpawnCycles = 200;
#endif

// Each test gets its own folder, socket path and daemon process, so no state passes from one test
// to the next. Members are destroyed in reverse order, so the process object goes before the
// folder it was started with.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = (dir_.path() / "s" / "corveld.sock").string();
    daemon_ = std::make_unique<DaemonProcess>(dir_.path(), std::vector<std::string>{"--socket", socket_});
    ASSERT_TRUE(daemon_->wait_listening(socket_)) << daemon_->stderr_text();
  }

  // A failed spawn is recorded with EXPECT, since gtest's ASSERT macros cannot be used in a
  // function that returns a value. The caller then goes on with a default id, so its later
  // requests may fail too.
  core::SessionId spawn(Client& c, const std::string& shell = "/bin/dash") {
    auto r = c.call(req::Spawn{shell_opts(dir_.path(), shell)});
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::get<rep::Spawn>(*r).session_id : core::SessionId{};
  }

  TempDir dir_;
  std::string socket_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// Output is gathered over the events, so a needle split between two of them is still found. The
// text starts empty on each call and is not filtered by session: the output of any shell can
// match.
bool output_contains(Client& c, const std::string& needle, std::chrono::milliseconds limit = kPatience) {
  std::string seen;
  return c.events_until(
      [&](const protocol::DaemonEvent& ev) {
        append_pty_bytes(ev, seen);
        return seen.find(needle) != std::string::npos;
      },
      limit);
}

}  // namespace

TEST_F(DaemonTest, HelloVersions) {
  Client c(socket_);
  auto v2 = c.call(req::Hello{"t", 2});
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().code, DaemonErrorCode::ProtocolMismatch);
  EXPECT_EQ(v2.error().message, "unsupported protocol version 2");
  auto v3 = c.call(req::Hello{"t", 3});  // the mismatch did not end the connection
  ASSERT_TRUE(v3);
  // The pid in the reply ties the answer to the process this fixture started.
  EXPECT_EQ(std::get<rep::Hello>(*v3), (rep::Hello{3, static_cast<std::uint32_t>(daemon_->pid())}));
}

TEST_F(DaemonTest, UnknownSessionErrorCodes) {
  Client c(socket_);
  auto id = core::SessionId::new_v4();
  std::string not_found = "session not found: " + id.debug();
  // The same missing session gives Io for Write and Resize but NotFound for Kill and SetCwd. The
  // two resizes with a zero use the unknown id as well, yet expect the dimension message: the size
  // is checked before the session is looked up.
  struct Case {
    protocol::DaemonRequest request;
    DaemonErrorCode code;
    std::string message;
  } cases[] = {
      {req::Write{id, {'x'}}, DaemonErrorCode::Io, not_found},
      {req::Resize{id, 24, 80}, DaemonErrorCode::Io, not_found},
      {req::Resize{id, 0, 80}, DaemonErrorCode::Io, "terminal dimensions must be at least 1x1"},
      {req::Resize{id, 24, 0}, DaemonErrorCode::Io, "terminal dimensions must be at least 1x1"},
      {req::Kill{id}, DaemonErrorCode::NotFound, not_found},
      {req::SetCwd{id, "/tmp"}, DaemonErrorCode::NotFound, not_found},
  };
  for (auto& k : cases) {
    auto r = c.call(k.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, k.code);
    EXPECT_EQ(r.error().message, k.message);
  }
  // A transcript folder beneath a regular file cannot be made: the spawn fails, nothing runs.
  std::ofstream(dir_.path() / "file").put('x');
  auto opts = shell_opts(dir_.path());
  opts.transcript_dir = (dir_.path() / "file" / "t").string();
  auto r = c.call(req::Spawn{opts});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, DaemonErrorCode::SpawnFailed);
  EXPECT_EQ(r.error().message, "Not a directory (os error 20)");
  // The error alone would not show that no shell had been started first and left running; the
  // empty child list does.
  EXPECT_TRUE(proc_counts(daemon_->pid()).children.empty());
}

TEST_F(DaemonTest, SessionRequestsAndEventsReachEveryConnection) {
  Client c(socket_);
  Client watcher(socket_);  // never sends a byte
  auto id = spawn(c);
  EXPECT_TRUE(c.call(req::Resize{id, 30, 100}));
  EXPECT_TRUE(c.call(req::SetCwd{id, "/tmp"}));
  // The terminal may echo the typed line, which holds "mark$()1". Only a shell that ran it and
  // expanded the empty substitution prints "mark1", so the match cannot come from the echo.
  EXPECT_TRUE(c.call(req::Write{id, {'e', 'c', 'h', 'o', ' ', 'm', 'a', 'r', 'k', '$', '(', ')', '1', '\n'}}));
  EXPECT_TRUE(output_contains(watcher, "mark1"));
  // stty prints rows, then columns, so "30 100" shows that the earlier Resize reached the shell's
  // terminal. The typed text does not contain it.
  EXPECT_TRUE(c.call(req::Write{id, {'s', 't', 't', 'y', ' ', 's', 'i', 'z', 'e', '\n'}}));
  EXPECT_TRUE(output_contains(watcher, "30 100"));

  EXPECT_TRUE(c.call(req::Kill{id}));
  // Gone at once, even while its last events are still on their way.
  auto w = c.call(req::Write{id, {'x'}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, DaemonErrorCode::Io);
  // The kill came from the other connection, yet the exit is announced to this one too.
  EXPECT_TRUE(watcher.events_until([](const protocol::DaemonEvent& ev) { return event_type(ev) == "exited"; }));
}

TEST_F(DaemonTest, PipelinedRequestsAnsweredInOrder) {
  Client c(socket_);
  auto unknown = core::SessionId::new_v4();
  // Three frames in one write, two with the same id.
  protocol::Bytes all;
  // The client picks the ids and the daemon hands them back unchanged. With 7 used twice, only the
  // order of the replies tells the first two apart.
  for (auto [id, r] : std::vector<std::pair<std::uint64_t, protocol::DaemonRequest>>{
           {7, req::Hello{"a", 3}}, {7, req::Kill{unknown}}, {9, req::Resize{unknown, 0, 1}}}) {
    auto payload = protocol::encode_daemon_request(protocol::ClientFrame{id, r});
    ASSERT_TRUE(payload);
    // Each frame starts with its payload length as four big-endian bytes: a payload of 10 bytes is
    // preceded by 0, 0, 0, 10.
    std::uint32_t n = htonl(static_cast<std::uint32_t>(payload->size()));
    auto* p = reinterpret_cast<std::uint8_t*>(&n);
    all.insert(all.end(), p, p + 4);
    all.insert(all.end(), payload->begin(), payload->end());
  }
  ASSERT_EQ(::write(c.fd(), all.data(), all.size()), static_cast<ssize_t>(all.size()));
  ::shutdown(c.fd(), SHUT_WR);  // half-closed: the replies still arrive
  // Declarators in one declaration are initialised from left to right, so r1 holds the first reply
  // read and r3 the last.
  auto r1 = c.reply(), r2 = c.reply(), r3 = c.reply();
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->id, 7u);
  EXPECT_TRUE(r1->result);
  EXPECT_EQ(r2->id, 7u);
  EXPECT_EQ(r2->result.error().code, DaemonErrorCode::NotFound);
  EXPECT_EQ(r3->id, 9u);
  EXPECT_EQ(r3->result.error().message, "terminal dimensions must be at least 1x1");
  EXPECT_FALSE(c.next(2s));  // then the end of the stream
}

TEST_F(DaemonTest, BadFramesEndOnlyTheirConnection) {
  Client good(socket_);
  // The first case is a complete frame: length 2, then id 1 and tag 6. The second announces
  // 16777217 bytes, one more than 16 MiB. The third has two of the four header bytes, and the last
  // announces 10 payload bytes but carries one.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"request tag 6", {0, 0, 0, 2, 1, 6}},
      {"frame too large", {0x01, 0x00, 0x00, 0x01}},
      {"half a header", {0, 0}},
      {"cut payload", {0, 0, 0, 10, 1}},
  };
  for (auto& k : cases) {
    Client bad(socket_);
    ASSERT_EQ(::write(bad.fd(), k.bytes.data(), k.bytes.size()), static_cast<ssize_t>(k.bytes.size()));
    // The first two can be rejected from the bytes already sent, so the daemon must close them by
    // itself. The other two look like a slow peer until the write side is shut, which is what
    // tells the daemon that no more will come.
    if (std::string(k.name) != "request tag 6" && std::string(k.name) != "frame too large")
      ::shutdown(bad.fd(), SHUT_WR);
    EXPECT_FALSE(bad.next(5s)) << k.name;  // no reply, just the end of the stream
  }
  EXPECT_TRUE(good.call(req::Hello{"g", 3}));
  EXPECT_EQ(daemon_->stderr_text(), "");  // none of these is logged
}

TEST_F(DaemonTest, ForeignUidIsRefusedBeforeAnyByte) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to become another user";
  ::chmod(socket_.c_str(), 0666);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod((dir_.path() / "s").c_str(), 0755);
  // The modes set above let another user reach and open the socket, so that the daemon's uid check
  // refuses it and not the file system. The child leaves through _exit on each path, so it never
  // runs gtest's or the fixture's cleanup on its copy of the parent's state.
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(10);
    auto c = protocol::connect_unix(socket_);
    if (!c) ::_exit(11);
    char b;
    ssize_t n = ::read(c->get(), &b, 1);
    ::_exit(n == 0 ? 0 : 12);  // closed with nothing sent
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The child can see the closed connection before the daemon's message has been collected, so the
  // text is polled for before the exact comparison.
  wait_until([&] { return !daemon_->stderr_text().empty(); }, kPatience);
  EXPECT_EQ(daemon_->stderr_text(), "[corveld] rejecting client: peer uid 65534 does not match daemon uid 0\n");
}

TEST_F(DaemonTest, ShellsDoNotInheritTheDaemonsState) {
  Client c(socket_);
  auto id = spawn(c);
  std::string out = (dir_.path() / "probe").string();
  std::string line = std::string(CORVEL_TEST_PROBE) + " " + out + "\n";
  ASSERT_TRUE(c.call(req::Write{id, std::vector<std::uint8_t>(line.begin(), line.end())}));
  ASSERT_TRUE(wait_until([&] { return fs::exists(out); }, kPatience)) << "the probe did not run";
  std::ifstream in(out);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The daemon ignores SIGPIPE and holds sockets and pipes; none of it reaches the shell.
  EXPECT_NE(all.find("SigIgn:\t0000000000000000"), std::string::npos) << all;
  // Ignored signals and the blocked mask both survive exec, so a shell would start with the
  // daemon's settings unless they were reset first.
  EXPECT_NE(all.find("SigBlk:\t0000000000000000"), std::string::npos) << all;
  EXPECT_NE(all.find("fds=0,1,2\n"), std::string::npos) << all;
}

TEST_F(DaemonTest, ConnectAndSpawnCyclesLeaveNothingBehind) {
  Client keep(socket_);  // keeps the idle stop away
  ASSERT_TRUE(keep.call(req::Hello{"k", 3}));
  // Returns the last sample even when the limit runs out, so the checks at the end compare real
  // counts. Fewer descriptors or threads than wanted are accepted, but no child may remain.
  auto settle = [&](const ProcCounts& want) {
    ProcCounts now;
    wait_until(
        [&] {
          now = proc_counts(daemon_->pid());
          return now.fds <= want.fds && now.threads <= want.threads && now.children.empty();
        },
        kPatience);
    return now;
  };
  // Taken after the first Hello, so the cost of the connection kept open is already part of the
  // baseline.
  ProcCounts before = settle(proc_counts(daemon_->pid()));
  for (int i = 0; i < kConnectCycles; ++i) {
    Client c(socket_);
    ASSERT_TRUE(c.connected());
    // One connection in ten makes a request; the others close without sending anything, so both
    // kinds of ending are covered.
    if (i % 10 == 0 && !c.call(req::Hello{"x", 3})) {
      // Connections closed just before may still count against the daemon's bound on
      // connections served at once, which refuses the newcomer; once they are gone it is served.
      ASSERT_TRUE(wait_until(
          [&] {
            Client again(socket_);
            return again.call(req::Hello{"x", 3}).has_value();
          },
          kPatience, 20ms));
    }
  }
  for (int i = 0; i < kSpawnCycles; ++i) {
    auto id = spawn(keep);
    ASSERT_TRUE(keep.call(req::Kill{id}));
  }
  ProcCounts after = settle(before);
  EXPECT_LE(after.fds, before.fds);
  EXPECT_LE(after.threads, before.threads);
  EXPECT_TRUE(after.children.empty());
}

TEST_F(DaemonTest, SignalsStopInOrder) {
  for (int sig : {SIGTERM, SIGINT}) {
    if (sig == SIGINT) {
      // The new process starts before the old object is destroyed. That works because the first
      // round has already waited for its daemon to exit and seen the socket file removed.
      daemon_ = std::make_unique<DaemonProcess>(dir_.path(), std::vector<std::string>{"--socket", socket_});
      ASSERT_TRUE(daemon_->wait_listening(socket_)) << daemon_->stderr_text();
    }
    Client c(socket_);
    spawn(c);
    // The shell's pid must be noted now: once the daemon has exited, it can no longer be looked up
    // as its child.
    auto kids = proc_counts(daemon_->pid()).children;
    ASSERT_EQ(kids.size(), 1u);
    daemon_->signal(sig);
    EXPECT_EQ(daemon_->wait(20s), 0) << sig;
    EXPECT_FALSE(fs::exists(socket_));
    EXPECT_EQ(daemon_->stderr_text(), "");
    wait_until([&] { return !process_alive(kids[0]); }, kPatience);
    EXPECT_FALSE(process_alive(kids[0]));
  }
}

TEST_F(DaemonTest, IdleStopAfterLastClient) {
  // Declared outside the block because the block's end closes the only client, which starts the
  // idle time, while the pid is needed afterwards.
  pid_t shell;
  {
    Client c(socket_);
    spawn(c);
    shell = proc_counts(daemon_->pid()).children.at(0);
  }
  // The limit leaves 7 seconds beyond the 8 of idle time for ending the session and exiting.
  auto status = daemon_->wait(15s);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(daemon_->stderr_text(), "[corveld] no clients for 8s; killing sessions and exiting\n");
  EXPECT_FALSE(fs::exists(socket_));
  wait_until([&] { return !process_alive(shell); }, kPatience);
  EXPECT_FALSE(process_alive(shell));
}

TEST_F(DaemonTest, SecondDaemonRefusesAndStaleSocketIsReplaced) {
  {
    Client c(socket_);
    DaemonProcess second(dir_.path(), {"--socket", socket_});
    EXPECT_EQ(second.wait(20s), 1);
    EXPECT_EQ(second.stderr_text(), "Error: corveld already appears to be running at " + socket_ + "\n");
    EXPECT_TRUE(c.call(req::Hello{"still", 3}));  // the first one is untouched
  }
  daemon_->signal(SIGKILL);  // leaves its socket file behind
  // The old process must be gone before the next one starts, or the path could still belong to a
  // running daemon.
  daemon_->wait(20s);
  ASSERT_TRUE(fs::exists(socket_));
  DaemonProcess next(dir_.path(), {"--socket", socket_});
  ASSERT_TRUE(next.wait_listening(socket_));
  Client c(socket_);
  EXPECT_TRUE(c.call(req::Hello{"new", 3}));
  EXPECT_EQ(next.stderr_text(), "");
  struct stat st;
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
