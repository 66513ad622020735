// Real shells on real pseudo-terminals: what each shell is started with, seen from inside it.
#include <corvel/core/grid.hpp>
#include <corvel/core/pty.hpp>
#include <corvel/testkit/wait.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace corvel::core;
using corvel::testkit::kPatience;
using corvel::testkit::wait_until;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Probe {
  std::vector<std::string> args;
  std::string cwd;
  std::string sig_ign, sig_blk;
  std::string fds;
  std::string shell;  // the shell's pid, session and controlling terminal (as /proc/<pid>/stat has them)
  std::string stdio;  // what the shell's 0, 1 and 2 are
  std::string tty;    // the terminal it was started on
  dev_t tty_rdev = 0;
  std::map<std::string, std::string> env;
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

Probe parse_probe(const std::string& path) {
  Probe p;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto take = [&](const char* key) -> std::optional<std::string> {
      std::string k(key);
      if (line.rfind(k, 0) != 0) return std::nullopt;
      return line.substr(k.size());
    };
    if (auto v = take("cmdline="))
      p.args = split(*v, '\x1f');
    else if (auto v = take("cwd="))
      p.cwd = *v;
    else if (auto v = take("SigIgn:\t"))
      p.sig_ign = *v;
    else if (auto v = take("SigBlk:\t"))
      p.sig_blk = *v;
    else if (auto v = take("fds="))
      p.fds = *v;
    else if (auto v = take("shell="))
      p.shell = *v;
    else if (auto v = take("stdio="))
      p.stdio = *v;
    else if (auto v = take("env:")) {
      auto eq = v->find('=');
      p.env[v->substr(0, eq)] = v->substr(eq + 1);
    }
  }
  return p;
}

std::size_t count_open_fds() {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// Children of this process that have exited but were never reaped.
int count_zombie_children() {
  int zombies = 0;
  std::string me = std::to_string(getpid());
  for (auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state == "Z") ++zombies;
  }
  return zombies;
}

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "PATH", "SHELL", "ZDOTDIR"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    root_ = fs::temp_directory_path() / ("corvel-pty-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    home_ = root_ / "home";
    fs::create_directories(home_);
    std::ofstream(home_ / ".zshrc").put('\n');  // keeps zsh's first-run wizard away
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("SHELL");
    ::unsetenv("ZDOTDIR");
  }
  void TearDown() override {
    for (auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }

  SpawnOpts opts(std::optional<std::string> shell) {
    SpawnOpts o;
    o.cwd = root_.string();
    o.rows = 24;
    o.cols = 80;
    o.shell = std::move(shell);
    o.transcript_dir = (root_ / "t").string();
    return o;
  }

  // Spawns, runs the probe inside the shell, kills the shell, and returns what it saw.
  Probe probe(const SpawnOpts& o) {
    auto spawned = PtyHandle::spawn(o);
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().to_string());
    if (!spawned) return {};
    std::string out = (root_ / ("probe-" + std::to_string(++probes_))).string();
    std::string line = std::string(CORVEL_TEST_PROBE) + " " + out + "\n";
    EXPECT_TRUE(spawned->handle->writer->write_all(line));
    auto deadline = std::chrono::steady_clock::now() + 15s;
    std::string transcript;
    while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) {
      std::optional<OutputBlock> block;
      if (spawned->output.recv_until(std::chrono::steady_clock::now() + 20ms, block) == RecvStatus::Closed) break;
      if (block) transcript.append(block->begin(), block->end());
    }
    EXPECT_TRUE(fs::exists(out)) << "shell output:\n" << transcript;
    char tty[128] = "";
    EXPECT_EQ(::ptsname_r(spawned->handle->master->fd->get(), tty, sizeof tty), 0);
    struct stat st {};
    EXPECT_EQ(::stat(tty, &st), 0) << tty;
    EXPECT_TRUE(spawned->handle->kill());
    while (spawned->output.recv()) {
    }
    Probe p = parse_probe(out);
    p.tty = tty;
    p.tty_rdev = st.st_rdev;
    return p;
  }

  std::map<std::string, std::optional<std::string>> saved_;
  fs::path root_, home_;
  int probes_ = 0;
};

}  // namespace

TEST_F(PtyTest, ShellChoiceAndArguments) {
  fs::create_directories(root_ / "bin");
  fs::copy_file("/usr/bin/dash", root_ / "bin" / "realsh");
  fs::create_symlink(root_ / "bin" / "realsh", root_ / "bin" / "fish");
  struct Case {
    std::optional<std::string> shell;
    std::optional<std::string> env_shell;
    std::vector<std::string> args;
  } cases[] = {
      {"/bin/zsh", {}, {"/usr/bin/zsh", "-i"}},  // Debian merges /bin into /usr/bin
      {"/bin/bash", {}, {"/usr/bin/bash"}},
      {"/bin/dash", {}, {"/usr/bin/dash"}},
      {"/usr/bin/fish", {}, {"/usr/bin/fish"}},
      {"/bin/../bin/bash", {}, {"/usr/bin/bash"}},
      {"zsh", {}, {"/bin/zsh", "-i"}},  // relative: the fallback, as written
      {"", {}, {"/bin/zsh", "-i"}},
      {(root_ / "bin" / "fish").string(), {}, {"/bin/zsh", "-i"}},  // canonical path not listed
      {"/bin/fish", {}, {"/usr/bin/fish"}},                         // canonicalises onto the list here
      {std::nullopt, {}, {"/usr/bin/zsh", "-i"}},                   // no SHELL either: /bin/zsh, canonicalised
      {std::nullopt, "/bin/dash", {"/usr/bin/dash"}},
  };
  for (const auto& c : cases) {
    if (c.env_shell)
      ::setenv("SHELL", c.env_shell->c_str(), 1);
    else
      ::unsetenv("SHELL");
    Probe p = probe(opts(c.shell));
    EXPECT_EQ(p.args, c.args) << c.shell.value_or("(none)");
    EXPECT_EQ(p.env["SHELL"], c.args[0]);
  }
}

TEST_F(PtyTest, ListedShellThatDoesNotExistFailsToSpawn) {
  auto r = PtyHandle::spawn(opts("/usr/local/bin/nu"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::PtySpawn);
  EXPECT_TRUE(r.error().detail().starts_with("spawn: ")) << r.error().to_string();
  EXPECT_TRUE(r.error().to_string().starts_with("pty spawn failed: spawn: No such file or directory"));
}

TEST_F(PtyTest, EnvironmentIsRebuiltInOrderForEveryShell) {
  ::setenv("PATH", "/usr/bin::/opt/homebrew/bin:/custom", 1);
  const std::string h = home_.string();
  const std::string expected_path = h + "/.local/bin:" + h +
                                    "/.cargo/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:"
                                    "/usr/local/sbin:/usr/bin:/custom:/bin:/usr/sbin:/sbin";
  for (const char* shell : {"/bin/zsh", "/bin/bash", "/bin/dash", "/usr/bin/fish"}) {
    SpawnOpts o = opts(shell);
    o.env = {{"DYLD_INSERT_LIBRARIES", "x"},
             {"LD_ANYTHING", "x"},
             {"PATH", "/evil"},
             {"PS1", "x"},
             {"NODE_OPTIONS", "x"},
             {"BASH_ENV=/x", "y"},
             {"", "empty"},
             {"BAD\0NAME", "x"},
             {"NULVALUE", std::string("a\0b", 3)},
             {"TERM", "vt100"},
             {"SHELL", "/nope"},
             {"HISTFILE", "/h"},
             {"MY_VAR", "1"},
             {"MY_VAR", "2"},
             {"BASH_FUNC_ls%%", "() { echo injected; }"},
             {"BASH_FUNC_cd", "() { echo injected; }"}};
    Probe p = probe(o);
    EXPECT_EQ(p.env["PATH"], expected_path) << shell;
    EXPECT_EQ(p.env["TERM"], "vt100");
    EXPECT_EQ(p.env["COLORTERM"], "truecolor");
    EXPECT_EQ(p.env["PROMPT"], "%1~ %# ");
    EXPECT_EQ(p.env["PS1"], "\\W \\$ ");
    EXPECT_EQ(p.env["CORVEL_COMPACT_PROMPT"], "1");
    EXPECT_EQ(p.env["HISTFILE"], "/h");  // survives without zdotdir
    EXPECT_EQ(p.env["MY_VAR"], "2");
    for (const char* refused :
         {"DYLD_INSERT_LIBRARIES", "LD_ANYTHING", "NODE_OPTIONS", "BASH_ENV", "BASH_ENV=/x", "NULVALUE", "ZDOTDIR",
          "CORVEL_USER_ZDOTDIR", "CORVEL_USER_HOME", "BASH_FUNC_ls%%", "BASH_FUNC_cd"})
      EXPECT_EQ(p.env.count(refused), 0u) << shell << " " << refused;
    EXPECT_NE(p.env["SHELL"], "/nope");
  }
}

TEST_F(PtyTest, ZdotdirVariables) {
  SpawnOpts o = opts("/bin/bash");
  o.zdotdir = "/opt/zdot";
  o.env = {{"HISTFILE", "/h"}};
  Probe p = probe(o);
  EXPECT_EQ(p.env["ZDOTDIR"], "/opt/zdot");
  EXPECT_EQ(p.env["CORVEL_USER_ZDOTDIR"], home_.string());
  EXPECT_EQ(p.env["CORVEL_USER_HOME"], home_.string());
  EXPECT_EQ(p.env["HISTFILE"], home_.string() + "/.zsh_history");

  ::setenv("ZDOTDIR", "/my/zdot", 1);
  p = probe(o);
  EXPECT_EQ(p.env["CORVEL_USER_ZDOTDIR"], "/my/zdot");

  ::unsetenv("ZDOTDIR");
  ::unsetenv("HOME");
  p = probe(o);
  EXPECT_EQ(p.env["CORVEL_USER_ZDOTDIR"], "");
  EXPECT_EQ(p.env["CORVEL_USER_HOME"], "");
  EXPECT_EQ(p.env["HISTFILE"], "/h");
  EXPECT_EQ(p.env["PATH"].rfind("/opt/homebrew/bin:", 0), 0u);
}

TEST_F(PtyTest, WorkingDirectoryFallbacks) {
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  std::ofstream(root_ / "file").put('x');
  struct Case {
    std::string cwd;
    bool home_set;
    std::string expected;
  } cases[] = {
      {(root_ / "link").string(), true, (root_ / "real").string()},  // canonicalised
      {(root_ / "file").string(), true, home_.string()},             // HOME as written
      {(root_ / "missing").string(), true, home_.string()},
      {"", true, home_.string()},
      {(root_ / "file").string(), false, "/"},
  };
  for (const auto& c : cases) {
    if (c.home_set)
      ::setenv("HOME", home_.c_str(), 1);
    else
      ::unsetenv("HOME");
    SpawnOpts o = opts("/bin/dash");
    o.cwd = c.cwd;
    EXPECT_EQ(probe(o).cwd, c.expected) << c.cwd;
  }
}

TEST_F(PtyTest, ChildGetsDefaultSignalsAndOnlyStandardDescriptors) {
  // Dirty the parent on purpose: an ignored signal, a blocked signal, a leaky descriptor.
  struct sigaction ign {
  }, old_pipe{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);

  for (const char* shell : {"/bin/zsh", "/bin/bash", "/bin/dash", "/usr/bin/fish"}) {
    Probe p = probe(opts(shell));
    EXPECT_EQ(p.sig_ign, "0000000000000000") << shell;
    EXPECT_EQ(p.sig_blk, "0000000000000000") << shell;
    EXPECT_EQ(p.fds, "0,1,2") << shell;
  }

  ::close(leaky);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

// Job control needs it: the shell leads a session of its own, whose controlling terminal is
// the one it was started on, and that terminal is its 0, 1 and 2.
TEST_F(PtyTest, ShellLeadsASessionOnItsTerminal) {
  for (const char* shell : {"/bin/zsh", "/bin/bash", "/bin/dash", "/usr/bin/fish"}) {
    Probe p = probe(opts(shell));
    ASSERT_FALSE(p.tty.empty()) << shell;
    // The kernel's encoding of a device number in /proc/<pid>/stat.
    const unsigned long maj = major(p.tty_rdev), min = minor(p.tty_rdev);
    const unsigned long tty_nr = (min & 0xff) | (maj << 8) | ((min & ~0xffUL) << 12);
    std::istringstream fields(p.shell);
    std::string pid, session, ctty;
    fields >> pid >> session >> ctty;
    EXPECT_FALSE(pid.empty()) << shell;
    EXPECT_EQ(session, pid) << shell << ": not a session leader";
    EXPECT_EQ(ctty, std::to_string(tty_nr)) << shell << ": controlling terminal is not " << p.tty;
    EXPECT_EQ(p.stdio, p.tty + "," + p.tty + "," + p.tty) << shell;
  }
}

// Each step that can fail before the shell runs gives the errno of that step, and leaves no
// child behind.
TEST_F(PtyTest, FailuresBeforeTheShellRunsAreReported) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  char tty[128];
  ASSERT_EQ(::grantpt(master) | ::unlockpt(master) | ::ptsname_r(master, tty, sizeof tty), 0);
  fs::create_directories(root_ / "dir");
  std::ofstream(root_ / "file").put('x');
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::string tty;
    std::string error;
  } cases[] = {
      {{(root_ / "no-such-shell").string()}, root_.string(), tty, "No such file or directory"},
      {{(root_ / "dir").string()}, root_.string(), tty, "Permission denied"},  // not a program
      {{"/bin/dash"}, (root_ / "missing").string(), tty, "No such file or directory"},
      {{"/bin/dash"}, (root_ / "file").string(), tty, "Not a directory"},
      {{"/bin/dash"}, root_.string(), "/dev/pts/no-such-terminal", "No such file or directory"},
      {{}, root_.string(), tty, "Invalid argument"},
  };
  for (const auto& c : cases) {
    SpawnPlan plan;
    plan.args = c.args;
    plan.shell = c.args.empty() ? "" : c.args[0];
    plan.cwd = c.cwd;
    plan.env = {"PATH=/usr/bin:/bin"};
    auto r = spawn_on_terminal(plan, c.tty);
    ASSERT_FALSE(r) << c.cwd;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::PtySpawn);
    EXPECT_TRUE(r.error().to_string().starts_with("pty spawn failed: spawn: " + c.error))
        << r.error().to_string() << " (" << c.cwd << ", " << c.tty << ")";
  }
  ::close(master);
  int zombies = -1;
  wait_until([&] { return (zombies = count_zombie_children()) == 0; }, kPatience);
  EXPECT_EQ(zombies, 0);
}

TEST_F(PtyTest, KillEndsOutputPromptlyAndResizeWorks) {
  auto spawned = PtyHandle::spawn(opts("/bin/dash"));
  ASSERT_TRUE(spawned);
  EXPECT_TRUE(spawned->handle->resize({50, 132}));
  std::string out_file = (root_ / "size").string();
  ASSERT_TRUE(spawned->handle->writer->write_all("stty size > " + out_file + "\n"));
  // Each look waits for output (and takes it) for up to 10 ms; an ended output ends the wait.
  wait_until(
      [&] {
        std::optional<OutputBlock> b;
        if (spawned->output.recv_until(std::chrono::steady_clock::now() + 10ms, b) == RecvStatus::Closed) return true;
        return fs::exists(out_file) && fs::file_size(out_file) > 0;
      },
      kPatience, 0ms);
  std::string size;
  std::getline(std::ifstream(out_file) >> std::ws, size);
  EXPECT_EQ(size, "50 132");

  // A shell that keeps running and prints nothing: the reader stops within one poll.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(spawned->handle->kill());
  std::size_t blocks = 0;
  while (auto b = spawned->output.recv()) {
    EXPECT_FALSE(b->empty());
    EXPECT_LE(b->size(), 4096u);
    ++blocks;
  }
  auto took = std::chrono::steady_clock::now() - start;
  std::cout << "kill to end of output: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
  EXPECT_LT(took, 2s);
}

// An interrupt while nobody takes the output: the reader, waiting for room on its channel,
// still hears the terminal's flush at once, and the mark follows the output read before it.
TEST_F(PtyTest, FlushIsHeardWhileTheOutputChannelIsFull) {
  std::atomic<int> heard{0};
  auto spawned = PtyHandle::spawn(opts("/bin/dash"), 2, [&] { ++heard; });
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(spawned->handle->writer->write_all("yes\n"));
  // Full: two blocks queued and the reader waiting with a third.
  ASSERT_TRUE(wait_until([&] { return spawned->output.size() == 2; }, kPatience));
  ASSERT_TRUE(spawned->handle->writer->write_all("\x03"));
  EXPECT_TRUE(wait_until([&] { return heard.load() == 1; }, kPatience)) << "the flush was not heard";
  // Each wait is bounded, and a failure says what came: a wait for an echo that came
  // before the mark, or never, would otherwise hang until the test run's own limit.
  std::string before_mark, after_mark;
  bool marked = false;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (after_mark.find("^C") == std::string::npos) {
    std::optional<OutputBlock> b;
    const auto st = spawned->output.recv_until(deadline, b);
    ASSERT_NE(st, RecvStatus::Closed) << "the output ended before the interrupt's echo";
    ASSERT_EQ(st, RecvStatus::Item) << (marked ? "no echo after the mark, only: " + after_mark.substr(0, 200)
                                               : "no mark after: " + before_mark);
    EXPECT_LE(b->size(), 4096u);
    if (is_flush_mark(*b))
      marked = true;
    else
      (marked ? after_mark : before_mark).append(b->begin(), b->end());
    if (before_mark.size() > 200) before_mark.erase(0, before_mark.size() - 200);  // the last of it
  }
  EXPECT_TRUE(marked);
  EXPECT_EQ(heard.load(), 1);
  (void)spawned->handle->kill();
  std::optional<OutputBlock> rest;
  while (spawned->output.recv_until(std::chrono::steady_clock::now() + kPatience, rest) == RecvStatus::Item) {
  }
}

// Sanitizer builds run fewer cycles: each spawn costs many times more there.
#if defined(CORVEL_ASAN) || defined(CORVEL_TSAN)
constexpr int kSpawnCycles = 40;
#else
constexpr int kSpawnCycles = 200;
#endif

TEST_F(PtyTest, SpawnKillCyclesLeaveNoZombieOrDescriptor) {
  // Warm up lazily opened descriptors (locale, /proc) before counting.
  count_zombie_children();
  std::size_t fds_before = count_open_fds();
  for (int i = 0; i < kSpawnCycles; ++i) {
    auto spawned = PtyHandle::spawn(opts("/bin/dash"));
    ASSERT_TRUE(spawned);
    if (i % 2 == 0) {
      ASSERT_TRUE(spawned->handle->kill());
    } else {
      ASSERT_TRUE(spawned->handle->writer->write_all("exit\n"));  // ends on its own
    }
    while (spawned->output.recv()) {
    }
  }
  // Reaping happens on each session's reader thread once the output has ended.
  int zombies = 0;
  std::size_t fds_after = 0;
  wait_until(
      [&] {
        zombies = count_zombie_children();
        fds_after = count_open_fds();
        return zombies == 0 && fds_after <= fds_before;
      },
      kPatience);
  EXPECT_EQ(zombies, 0);
  EXPECT_LE(fds_after, fds_before);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
  EXPECT_EQ(errno, ECHILD);
}

TEST(PtyPieces, PathEntriesAndRefusedNames) {
  std::vector<std::string> list;
  for (const char* e : {"/usr/bin", "/usr/bin/", "/usr/bin", "/bin"}) push_path_entry(list, e);
  EXPECT_EQ(list, (std::vector<std::string>{"/usr/bin", "/usr/bin/", "/bin"}));
  for (const char* refused :
       {"LD_PRELOAD", "LD_", "DYLD_X", "ENV", "PATH", "ZDOTDIR", "GIT_SSH_COMMAND", "CORVEL_COMPACT_PROMPT",
        "SSH_AUTH_SOCK", "PROMPT_COMMAND", "BASH_FUNC_ls%%", "BASH_FUNC_"})
    EXPECT_TRUE(is_refused_env_name(refused)) << refused;
  for (const char* ok : {"TERM", "COLORTERM", "PROMPT", "HOME", "SHELL", "HISTFILE", "env", "PATHX", "XLD_",
                         "BASH_FUNCTION", "MY_BASH_FUNC_x"})
    EXPECT_FALSE(is_refused_env_name(ok)) << ok;
}

TEST_F(PtyTest, BlockedWriteGivesUpWhenTheTerminalEnds) {
  for (bool by_kill : {true, false}) {
    auto spawned = PtyHandle::spawn(opts("/bin/dash"));
    ASSERT_TRUE(spawned);
    // A program that never reads its input: the flood fills the terminal's input queue. The
    // shell that ends by itself waits for a file the test creates, so load cannot end it early.
    const fs::path go = root_ / "go";
    const fs::path running = root_ / "running";
    fs::remove(running);
    ASSERT_TRUE(spawned->handle->writer->write_all(
        "touch '" + running.string() + "'; " +
        (by_kill ? std::string("exec sleep 60\n")
                 : "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; exit\n")));
    // The shell reads nothing more once it runs that line.
    ASSERT_TRUE(wait_until([&] { return fs::exists(running); }, kPatience));
    std::string flood;
    for (int i = 0; i < 500000; ++i) flood += "a\n";  // whole lines: a full line queue blocks
    std::atomic<bool> done{false};
    std::expected<void, CoreError> result;
    std::thread writer([&] {
      std::lock_guard lk(spawned->handle->writer->mutex());
      result = spawned->handle->writer->write_all(flood);
      done = true;
    });
    std::this_thread::sleep_for(300ms);  // the stimulus: time in which a write with room would end
    EXPECT_FALSE(done.load()) << "the write should be waiting for room";
    if (by_kill)
      ASSERT_TRUE(spawned->handle->kill());
    else
      std::ofstream(go).put('\n');
    while (spawned->output.recv()) {
    }
    writer.join();
    ASSERT_FALSE(result) << by_kill;
    EXPECT_EQ(result.error().to_string(), "io: Input/output error (os error 5)");
  }
}

// The PTY gets the size the grid gets: a screen too large for one diff is given fewer rows,
// at spawn and at every resize, so the shell never draws past the screen that exists.
TEST_F(PtyTest, HugeSizesAreClampedLikeTheGrid) {
  auto winsize_of = [](const PtyHandle& h) {
    struct winsize ws {};
    ::ioctl(h.master->fd->get(), TIOCGWINSZ, &ws);
    return TermSize{ws.ws_row, ws.ws_col};
  };
  SpawnOpts o = opts("/bin/dash");
  o.rows = o.cols = 65535;
  auto spawned = PtyHandle::spawn(o);
  ASSERT_TRUE(spawned);
  EXPECT_EQ(winsize_of(*spawned->handle), clamp_terminal_size({65535, 65535}));
  EXPECT_EQ(winsize_of(*spawned->handle), (TermSize{1, 65535}));
  for (auto [rows, cols] : {std::pair<std::uint16_t, std::uint16_t>{300, 400}, {40, 100}, {65535, 1}}) {
    ASSERT_TRUE(spawned->handle->resize({rows, cols}));
    const auto applied = winsize_of(*spawned->handle);
    EXPECT_EQ(applied, clamp_terminal_size({rows, cols}));
    EXPECT_LE(std::size_t(applied.rows) * applied.cols, Grid::kMaxCells);
    EXPECT_EQ(applied.cols, cols);
  }
  ASSERT_TRUE(spawned->handle->kill());
  while (spawned->output.recv()) {
  }
}
