/*
 * Starts real shell children and judges them by what they print and how they exit. A test fills a
 * ChildSpec and hands it to run_collect, which ties the child's output to a pipe, reads that to
 * its end and then reaps the child; the error cases call spawn_child directly, since they expect
 * no child.
 */
#include <corvel/base/spawn.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvel::core {
namespace {

namespace fs = std::filesystem;

// Runs `spec` with its standard output on a pipe and returns what it printed and its status.
std::pair<std::string, int> run_collect(ChildSpec spec) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {"pipe failed", -1};
  // Kept away from 0..2, as the runner does.
  int w = ::fcntl(p[1], F_DUPFD_CLOEXEC, 3);
  ::close(p[1]);
  spec.stdio[1] = w;
  auto pid = spawn_child(spec);
  ::close(w);
  if (!pid) {
    ::close(p[0]);
    return {"spawn failed: " + std::to_string(pid.error()), -1};
  }
  std::string out;
  char buf[512];
  // Ends at end of file, which comes only once no write end is open; hence the parent closes its
  // own copy right after the spawn.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  // Reaped only after the pipe is drained: a child blocked on a full pipe would never exit.
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {out, status};
}

TEST(SpawnChild, StreamsEnvironmentFolderAndSessionAreTheCallers) {
  fs::path dir = fs::temp_directory_path() / ("corvel-spawn-child-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("CORVEL_SPAWN_KEPT", "kept", 1);
  ::setenv("CORVEL_SPAWN_GONE", "gone", 1);
  const EnvChange changes[] = {{"CORVEL_SPAWN_GONE", std::nullopt}, {"CORVEL_SPAWN_NEW", "new"}};
  ChildSpec spec;
  // `${VAR-unset}` prints "unset" only for a missing variable, so one left empty would fail the
  // test.
  spec.argv = {"/bin/sh", "-c",
               "printf '%s|%s|%s|%s|' \"$CORVEL_SPAWN_KEPT\" \"${CORVEL_SPAWN_GONE-unset}\" \"$CORVEL_SPAWN_NEW\" "
               "\"$(pwd -P)\"; readlink /proc/self/fd/0; cut -d' ' -f6 /proc/$$/stat; echo $$"};
  spec.env = environment_with(changes);
  spec.stdio[0] = kNullStream;
  // Canonical because `pwd -P` prints the folder with its links resolved.
  spec.cwd = fs::canonical(dir).string();
  spec.new_session = true;
  auto [out, status] = run_collect(spec);
  ::unsetenv("CORVEL_SPAWN_KEPT");
  ::unsetenv("CORVEL_SPAWN_GONE");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  std::string head = "kept|unset|new|" + fs::canonical(dir).string() + "|/dev/null\n";
  ASSERT_TRUE(out.starts_with(head)) << out;
  // The session leader is the child itself: its session id is its own process id.
  std::string rest = out.substr(head.size());
  auto nl = rest.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  // Session id and process id remain, one per line: "812\n812\n" splits into "812" and "812\n",
  // hence the added newline.
  EXPECT_EQ(rest.substr(0, nl) + "\n", rest.substr(nl + 1)) << out;
  fs::remove_all(dir);
}

TEST(SpawnChild, PathSearchOnlyWhenAsked) {
  ChildSpec spec;
  spec.argv = {"sh", "-c", "echo found"};
  auto plain = spawn_child(spec);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), ENOENT);
  spec.search_path = true;
  auto [out, status] = run_collect(spec);
  EXPECT_EQ(out, "found\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(spawn_child(ChildSpec{}).error(), EINVAL);
  // run_collect changed only its own copy of the spec, and the command is still valid, so the
  // folder alone makes this spawn fail.
  spec.cwd = "/nonexistent-corvel-folder";
  EXPECT_FALSE(spawn_child(spec).has_value());
}

}  // namespace
}  // namespace corvel::core
