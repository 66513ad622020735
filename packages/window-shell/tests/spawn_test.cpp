#include <corvel/shell/spawn.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvel::shell {
namespace {

namespace fs = std::filesystem;

TEST(SpawnDetached, ChildGetsOnlyTheStandardStreamsAndNoBlockedSignals) {
  fs::path dir = fs::temp_directory_path() / ("corvel-spawn-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path out = dir / "out";
  int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // The spawned process itself reports its mask and descriptors (a shell would report its
  // own state only through a grandchild, while it may block every signal around a fork and
  // hold pipeline descriptors).
  auto r = spawn_detached({CORVEL_TEST_PROBE, out.string()});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaked);
  ASSERT_TRUE(r) << r.error();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  std::string report = text.str(), sigblk, fds;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("SigBlk:")) sigblk = line;
    if (line.starts_with("fds=")) fds = line;
  }
  // The three streams and nothing inherited beyond them; no blocked signal.
  EXPECT_EQ(fds, "fds=0,1,2") << report;
  EXPECT_EQ(sigblk, "SigBlk:\t0000000000000000") << report;
  fs::remove_all(dir);
}

TEST(SpawnDetached, AMissingProgramIsTheSystemsError) {
  auto r = spawn_detached({"corvel-no-such-program-here"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_FALSE(spawn_detached({}));
}

}  // namespace
}  // namespace corvel::shell
