// The real corveld's start and stop beside other processes: a second daemon on the same
// path, shells that ignore the hang-up, and locks held by someone else.
#include "support/daemon_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using namespace corvel;
using namespace corvel::testing;
using namespace std::chrono_literals;
namespace req = corvel::protocol::request;
namespace rep = corvel::protocol::reply;

namespace {

bool answers_hello(const std::string& socket) {
  Client c(socket);
  if (!c.connected()) return false;
  auto r = c.call(req::Hello{"t", protocol::PROTOCOL_VERSION});
  return r && std::holds_alternative<rep::Hello>(*r);
}

std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

// A daemon that stops removes its own socket file only: one that a newer daemon has put in
// its place stays, and that daemon stays reachable.
TEST(DaemonLifecycle, StoppingLeavesANewerDaemonsSocketAlone) {
  TempDir dir;
  const std::string socket = (dir.path() / "s" / "corveld.sock").string();
  DaemonProcess older(dir.path(), {"--socket", socket});
  ASSERT_TRUE(older.wait_listening(socket)) << older.stderr_text();
  // The newer daemon finds the path free, as after someone removed the file.
  ASSERT_EQ(::unlink(socket.c_str()), 0);
  DaemonProcess newer(dir.path(), {"--socket", socket});
  ASSERT_TRUE(newer.wait_listening(socket)) << newer.stderr_text();

  older.signal(SIGTERM);
  EXPECT_EQ(older.wait(20s), std::optional<int>(0));
  EXPECT_TRUE(answers_hello(socket)) << "the older daemon removed the newer one's socket";
  newer.signal(SIGTERM);
  EXPECT_EQ(newer.wait(20s), std::optional<int>(0));
  struct stat st;
  EXPECT_NE(::lstat(socket.c_str(), &st), 0) << "a daemon leaves its own socket behind";
}

// A shell that ignores SIGHUP does not outlive the daemon: the orderly stop waits a bounded
// time, then kills it, and exits only once it is gone.
TEST(DaemonLifecycle, OrderlyStopLeavesNoShellBehind) {
  TempDir dir;
  const std::string socket = (dir.path() / "s" / "corveld.sock").string();
  DaemonProcess d(dir.path(), {"--socket", socket});
  ASSERT_TRUE(d.wait_listening(socket)) << d.stderr_text();
  Client c(socket);
  auto r = c.call(req::Spawn{shell_opts(dir.path())});
  ASSERT_TRUE(r);
  const auto id = std::get<rep::Spawn>(*r).session_id;
  const std::string line = "trap '' HUP; exec sleep 4242\n";
  ASSERT_TRUE(c.call(req::Write{id, std::vector<std::uint8_t>(line.begin(), line.end())}));

  pid_t shell = -1;
  wait_until(
      [&] {
        for (pid_t kid : proc_counts(d.pid()).children)
          if (comm_of(kid) == "sleep") shell = kid;
        return shell > 0;
      },
      kPatience, 20ms);
  ASSERT_GT(shell, 0) << "the shell did not become sleep";

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(30s), std::optional<int>(0)) << d.stderr_text();
  const bool survived = process_alive(shell);
  if (survived) ::kill(shell, SIGKILL);
  EXPECT_FALSE(survived) << "a shell ignoring SIGHUP outlived the daemon";
}

// The start-up lock cannot be held by another user: in a socket folder open to everyone the
// folder itself is not what is locked. The daemon's own lock, held too long, ends the start
// with an error instead of a wait without end.
TEST(DaemonLifecycle, StartUpLockIsPrivateAndItsWaitBounded) {
  TempDir dir;
  const auto shared = dir.path() / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  const std::string socket = (shared / "corveld.sock").string();

  // Anyone may lock a folder open to everyone.
  int folder = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  {
    DaemonProcess d(dir.path(), {"--socket", socket});
    EXPECT_TRUE(d.wait_listening(socket, 15s)) << "a foreign lock on the socket folder held the start";
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(20s), std::optional<int>(0));
  }
  ::close(folder);

  const auto data = dir.path() / "data" / "com.tarvo.osmira";
  std::filesystem::create_directories(data);
  const auto lock_path = data / "corveld-start.lock";
  int own = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(own, 0);
  ASSERT_EQ(::flock(own, LOCK_EX), 0);
  DaemonProcess blocked(dir.path(), {"--socket", socket});
  EXPECT_EQ(blocked.wait(30s), std::optional<int>(1));
  EXPECT_EQ(blocked.stderr_text(), "Error: start-up lock " + lock_path.string() +
                                       " still held after 5000 ms; another corveld may be starting\n");
  ::close(own);
}
