/*
 * Exercises the socket calls over real Unix sockets in temporary folders, and the socket path
 * rules under a controlled environment. Apart from the test that forks, both ends of a connection
 * live in one thread: a connect finishes once it is queued on the listener, so the accept can
 * follow it. The path tests share a fixture that clears the variables, then set them step by step
 * and compare the path the daemon's and the application's rules give. Several steps build on
 * variables or folders left by earlier ones, so their order matters.
 */
#include <corvel/protocol/frame.hpp>
#include <corvel/protocol/socket.hpp>

#include <corvel/base/paths.hpp>

#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <vector>

namespace corvel::protocol {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Keeps only the permission bits, so a private folder compares equal to 0700 without its file
// type. A path that cannot be read gives 0, which fails such a comparison.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The stream is a temporary, closed at the end of the statement, so the file is complete before
// the caller's next step.
void touch(const std::string& path) {
  std::ofstream(path) << "x";
}

bool is_cloexec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// ---- addresses, connecting, peers ----------------------------------------------------------

TEST(SocketAddress, RefusesWhatASocketAddressCannotHold) {
  // The limit itself must pass and one byte more must fail, which catches a bound that is off by
  // one either way.
  std::string longest(kMaxSocketPathLen, 'a');
  EXPECT_TRUE(unix_socket_address(longest).has_value());

  auto too_long = unix_socket_address(longest + "a");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().code, ENAMETOOLONG);
  EXPECT_NE(too_long.error().text.find("at most " + std::to_string(kMaxSocketPathLen)), std::string::npos);

  auto empty = unix_socket_address("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, EINVAL);

  // The explicit length 8 keeps the NUL and the "b" after it; built from the literal alone, the
  // string would stop at "/tmp/a".
  auto nul = unix_socket_address(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().code, EINVAL);
  EXPECT_EQ(nul.error().text, "socket path contains a NUL byte");
}

TEST(SocketConnect, LongestPathServesAFrameAndThePeerIsUs) {
  TempDir dir;
  // Leaves room for the slash and at least one name character; a longer folder could also make the
  // unsigned subtraction below wrap.
  if (dir.path().size() + 2 > kMaxSocketPathLen) GTEST_SKIP() << "temporary folder too deep";
  // Folder, one slash and the padding add up to exactly the limit: a folder of 24 bytes gets a
  // name of the limit minus 25.
  const std::string path = dir.path() + "/" + std::string(kMaxSocketPathLen - dir.path().size() - 1, 's');
  ASSERT_EQ(path.size(), kMaxSocketPathLen);

  auto listener = listen_unix(path);
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  EXPECT_TRUE(is_cloexec(listener->get()));
  auto client = connect_unix(path);
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto server = accept_unix(listener->get());
  ASSERT_TRUE(server.has_value()) << server.error().text;
  EXPECT_TRUE(is_cloexec(client->get()));
  EXPECT_TRUE(is_cloexec(server->get()));

  // Both ends belong to this process, so each sees our own effective uid as its peer.
  EXPECT_EQ(peer_uid(server->get()), ::geteuid());
  EXPECT_TRUE(enforce_peer_uid(server->get()).has_value());
  EXPECT_TRUE(enforce_peer_uid(client->get(), "client").has_value());

  // The frame is small enough to wait in the socket's buffer, so the write returns although nobody
  // is reading yet.
  ASSERT_TRUE(write_frame(client->get(), ClientFrame{1, request::Hello{"t", 3}}).has_value());
  auto got = read_client_frame(server->get());
  ASSERT_TRUE(got.has_value() && got->has_value());
  // The outer layer holds a read error and the inner one says whether a frame came. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(**got, (ClientFrame{1, request::Hello{"t", 3}}));

  auto over = connect_unix(path + "x");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, ENAMETOOLONG);
  EXPECT_EQ(listen_unix(path + "x").error().code, ENAMETOOLONG);
}

TEST(SocketConnect, ErrorsTheCallersTellApart) {
  TempDir dir;
  auto missing = connect_unix(dir / "none.sock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

  // A socket file whose listener has gone: the stale case the daemon cleans up.
  const std::string stale = dir / "stale.sock";
  {
    // Leaving the scope closes the listener but leaves its file, which is why the connect below
    // gets ECONNREFUSED and not ENOENT.
    auto l = listen_unix(stale);
    ASSERT_TRUE(l.has_value());
  }
  auto refused = connect_unix(stale);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ECONNREFUSED);

  // Binding fails on a name that exists, even with no listener behind it. listen_unix does not
  // remove the old file, so that is left to its caller.
  auto taken = listen_unix(stale);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().code, EADDRINUSE);

  EXPECT_EQ(listen_unix("").error().code, EINVAL);
}

TEST(SocketConnect, TimeoutBoundsAReadOnASilentPeer) {
  TempDir dir;
  auto listener = listen_unix(dir / "quiet.sock");
  ASSERT_TRUE(listener.has_value());
  auto client = connect_unix(dir / "quiet.sock");
  ASSERT_TRUE(client.has_value());
  // Held until the test ends: closing this end would give the client an end of stream instead of
  // silence.
  auto server = accept_unix(listener->get());  // accepts and never answers
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(set_socket_timeouts(client->get(), std::chrono::milliseconds(50)).has_value());
  auto r = read_server_frame(client->get());
  ASSERT_FALSE(r.has_value());
  // An expired receive timeout is reported by the system as EAGAIN, not ETIMEDOUT.
  EXPECT_EQ(r.error(), FrameError::os(EAGAIN));
}

TEST(SocketConnect, BoundedConnectGivesUpOnAFullBacklog) {
  TempDir dir;
  const std::string path = dir / "full.sock";
  // A listener with the smallest backlog that never accepts: the connects that find no
  // room wait, and only the bound ends the wait.
  auto addr = unix_socket_address(path);
  ASSERT_TRUE(addr.has_value());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr->first), addr->second), 0);
  // Even a backlog of 0 can admit a connection, so the loop below connects until one is refused.
  // Its 16 tries make a backlog that never fills a failed test, not an endless loop.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<UniqueFd> queued;
  std::optional<SysError> refused;
  for (int i = 0; i < 16 && !refused; ++i) {
    auto c = connect_unix(path, std::chrono::milliseconds(100));
    if (c)
      queued.push_back(std::move(*c));
    else
      refused = c.error();
  }
  ASSERT_TRUE(refused.has_value()) << "the backlog never filled";
  EXPECT_EQ(refused->code, EAGAIN) << refused->text;

  // Once connected, the same bound covers reads: a silent peer is given up on, and the
  // failure says it was the bound.
  auto server = accept_unix(listener.get());
  // The accept takes the oldest queued connection, so this is the other end of queued.front(),
  // kept open and silent for both reads below.
  ASSERT_TRUE(server.has_value());
  ASSERT_FALSE(queued.empty());
  auto r = read_server_frame(queued.front().get());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().timed_out()) << r.error().to_string();
  // Counterexamples: neither another system error nor an oversized frame may pass for an expired
  // bound.
  EXPECT_FALSE(FrameError::os(ECONNRESET).timed_out());
  EXPECT_FALSE(FrameError::too_large(1).timed_out());

  // A deadline already passed still leaves a bound (zero would remove it).
  ASSERT_TRUE(set_socket_deadline(queued.front().get(), std::chrono::steady_clock::now()).has_value());
  r = read_server_frame(queued.front().get());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().timed_out());
}

TEST(SocketPeer, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir dir;
  // The temporary folder is created with mode 0700; the other user needs search permission on it
  // to reach the socket.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir / "d.sock";
  auto listener = listen_unix(path);
  ASSERT_TRUE(listener.has_value());
  // Connecting needs write permission on the socket file, so without this the child could be
  // turned away before any uid check.
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);

  const uid_t nobody = 65534;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs neither the destructor that deletes the shared
  // folder nor the rest of the test program. Codes 2 and 3 tell which step failed.
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    auto fd = connect_unix(path);
    if (!fd) ::_exit(3);
    char c;
    // Blocks until the parent closes its end, which keeps the peer alive while its uid is queried.
    while (::read(fd->get(), &c, 1) > 0) {
    }
    ::_exit(0);
  }
  auto server = accept_unix(listener->get());
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(peer_uid(server->get()), nobody);
  auto r = enforce_peer_uid(server->get());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "peer uid 65534 does not match daemon uid 0");
  EXPECT_EQ(enforce_peer_uid(server->get(), "client").error(), "peer uid 65534 does not match client uid 0");
  EXPECT_EQ(enforce_peer_uid(server->get(), "").error(), "peer uid 65534 does not match uid 0");
  // Must come before waitpid: the child's read ends only when this end closes, and otherwise each
  // process would wait for the other.
  server->reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SocketPeer, QueryOnSomethingThatIsNoSocket) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The result is taken first and the pipe closed before the assertions, so a failing one leaves
  // no descriptor open.
  auto r = enforce_peer_uid(p[0]);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "getpeereid failed: Socket operation on non-socket (os error 88)");
}

// ---- the daemon's path rule ----------------------------------------------------------------

// Every variable the rules read, cleared, with a private folder to point them into.
class SocketPathRules : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"CORVELD_SOCKET", "CORVEL_DAEMON_SOCKET", "HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "USER"}) {
      env.unset(name);
    }
  }
  std::string data_sock(const std::string& data_home) const {
    return data_home + "/com.tarvo.osmira/sock/corveld.sock";
  }
  TempDir dir;
  // Declared after dir and so destroyed before it: the variables are restored before the folder
  // they point into is removed.
  EnvGuard env;
};

TEST_F(SocketPathRules, DaemonCommandLineThenEnvironment) {
  env.set("CORVELD_SOCKET", "/env.sock");
  using Args = std::vector<std::string>;
  // The first "--socket" wins, and the word after it is taken as it stands, even if it looks like
  // an option. The "=" form and a trailing "--socket" without a value do not count, so the
  // environment decides.
  EXPECT_EQ(daemon_socket_path(Args{"--socket", "/a", "--socket", "/b"}), "/a");
  EXPECT_EQ(daemon_socket_path(Args{"--socket", "--socket", "/x"}), "--socket");
  EXPECT_EQ(daemon_socket_path(Args{"-v", "--socket", "-rel"}), "-rel");
  EXPECT_EQ(daemon_socket_path(Args{"--socket=/a"}), "/env.sock");
  EXPECT_EQ(daemon_socket_path(Args{"--socket"}), "/env.sock");
  env.set("CORVELD_SOCKET", "");
  EXPECT_EQ(daemon_socket_path(Args{}), "");
}

TEST_F(SocketPathRules, DaemonDefaultUsesThePrivateDataFolder) {
  env.set("HOME", dir / "home");
  const std::string sock_dir = dir / "home/.local/share/com.tarvo.osmira/sock";
  // Asking for the path also creates the folder: nothing has made it before this call, yet the
  // mode check below finds it.
  EXPECT_EQ(daemon_default_socket_path(), sock_dir + "/corveld.sock");
  EXPECT_EQ(mode_of(sock_dir), 0700u);

  // A folder loosened by hand is tightened again.
  ASSERT_EQ(::chmod(sock_dir.c_str(), 0755), 0);
  EXPECT_EQ(daemon_default_socket_path(), sock_dir + "/corveld.sock");
  EXPECT_EQ(mode_of(sock_dir), 0700u);

  env.set("XDG_DATA_HOME", dir / "data");
  EXPECT_EQ(daemon_default_socket_path(), data_sock(dir / "data"));
  // A relative XDG_DATA_HOME is not a data folder; HOME's is used.
  env.set("XDG_DATA_HOME", "relative");
  EXPECT_EQ(daemon_default_socket_path(), sock_dir + "/corveld.sock");
}

TEST_F(SocketPathRules, DaemonDefaultWarnsAndFallsBack) {
  // A regular file in the middle of the path makes folder creation fail even for root, whom
  // permission bits would not stop.
  touch(dir / "file");
  env.set("HOME", dir / "file/home");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(daemon_default_socket_path(), "/tmp/corveld-unknown.sock");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corveld] WARN could not create socket dir " + (dir / "file/home") +
                "/.local/share/com.tarvo.osmira/sock: Not a directory (os error 20)\n");

  env.set("USER", "alice");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(daemon_default_socket_path(), "/tmp/corveld-alice.sock");
  // A user name that is not UTF-8 is treated like a missing one. The runtime folder set next is
  // preferred to any /tmp name.
  env.set("USER", "\xFF");
  EXPECT_EQ(daemon_default_socket_path(), "/tmp/corveld-unknown.sock");
  env.set("XDG_RUNTIME_DIR", dir / "run");
  EXPECT_EQ(daemon_default_socket_path(), (dir / "run") + "/corveld.sock");
  ::testing::internal::GetCapturedStderr();

  // Without HOME the runtime folder is chosen silently, unlike the failed creation above, which
  // warns.
  env.unset("HOME");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(daemon_default_socket_path(), (dir / "run") + "/corveld.sock");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- the application's path rule -----------------------------------------------------------

TEST_F(SocketPathRules, ApplicationEnvironmentFirst) {
  env.set("HOME", dir / "home");
  env.set("CORVEL_DAEMON_SOCKET", "/b.sock");
  env.set("CORVELD_SOCKET", "/a.sock");
  EXPECT_EQ(app_socket_path(), "/a.sock");
  env.set("CORVELD_SOCKET", "/a\xFF.sock");  // not UTF-8: as if unset
  EXPECT_EQ(app_socket_path(), "/b.sock");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it, so this variable is passed
  // over too and the data folder is used.
  env.set("CORVEL_DAEMON_SOCKET", "\xC3\x28");
  EXPECT_EQ(app_socket_path(), data_sock(dir / "home/.local/share"));
}

TEST_F(SocketPathRules, ApplicationDataFolderIsMadePrivate) {
  env.set("HOME", dir / "home");
  const std::string sock_dir = dir / "home/.local/share/com.tarvo.osmira/sock";
  // The folder is made and loosened beforehand, so the 0700 found later can only come from
  // app_socket_path.
  ASSERT_EQ(core::create_private_dirs(sock_dir).value(), 0);
  ASSERT_EQ(::chmod(sock_dir.c_str(), 0755), 0);
  EXPECT_EQ(app_socket_path(), sock_dir + "/corveld.sock");
  EXPECT_EQ(mode_of(sock_dir), 0700u);

  // Creation failures do not change the answer.
  touch(dir / "file");
  env.set("XDG_DATA_HOME", dir / "file/data");
  // The daemon's rule falls back to another path when the folder cannot be made; the application's
  // still names the data folder.
  EXPECT_EQ(app_socket_path(), data_sock(dir / "file/data"));
}

TEST_F(SocketPathRules, ApplicationFallbacks) {
  env.set("XDG_RUNTIME_DIR", dir / "run");
  // The "run" folder was never created: this path is returned without looking for it, unlike the
  // /tmp one below.
  EXPECT_EQ(app_socket_path(), (dir / "run") + "/corveld.sock");
  env.unset("XDG_RUNTIME_DIR");

  // The /tmp path counts only when something is there; otherwise the data folder that the
  // password database gives, without the sock folder and without creating anything.
  auto data = core::app_data_dir(kAppIdentifier);
  ASSERT_TRUE(data.has_value()) << data.error();
  // The process id keeps parallel runs, and any real user's socket, off the /tmp path this test
  // creates and deletes.
  const std::string user = "corvel-proto-test-" + std::to_string(::getpid());
  const std::string tmp = "/tmp/corveld-" + user + ".sock";
  env.set("USER", user);
  ::unlink(tmp.c_str());
  EXPECT_EQ(app_socket_path(), data->string() + "/corveld.sock");
  // A plain file is enough: the rule asks whether the path exists, not whether it is a socket.
  touch(tmp);
  EXPECT_EQ(app_socket_path(), tmp);
  ::unlink(tmp.c_str());

  env.unset("USER");
  struct stat st {};
  // This name is shared by the whole machine, so the expected answer follows what is there now.
  // The application says "default" for a missing user where the daemon says "unknown".
  const bool default_exists = ::stat("/tmp/corveld-default.sock", &st) == 0;
  EXPECT_EQ(app_socket_path(), default_exists ? "/tmp/corveld-default.sock" : data->string() + "/corveld.sock");
}

// Exactly one slash separates folder and name, whether or not the folder already ends in one.
TEST(SocketPathJoin, SocketInFolder) {
  EXPECT_EQ(daemon_socket_in("/run/user/1"), "/run/user/1/corveld.sock");
  EXPECT_EQ(daemon_socket_in("/run/user/1/"), "/run/user/1/corveld.sock");
  EXPECT_EQ(daemon_socket_in(""), "corveld.sock");
}

}  // namespace
}  // namespace corvel::protocol
