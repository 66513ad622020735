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
  fs::path out = dir / "out", done = dir / "done";
  int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto r = spawn_detached({"sh", "-c",
                           "ls /proc/$$/fd | sort -n | tr '\\n' ' ' > '" + out.string() +
                               "'; grep SigBlk /proc/$$/status >> '" + out.string() + "'; touch '" + done.string() + "'"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaked);
  ASSERT_TRUE(r) << r.error();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(done) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // The shell's own descriptors: the three streams and nothing inherited beyond them.
  EXPECT_EQ(text.str(), "0 1 2 SigBlk:\t0000000000000000\n");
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
