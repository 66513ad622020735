// The shell-integration scripts in real shells, seen through the corvel-session tool: the
// same command lines give the same blocks in zsh, bash and fish; the zsh script keeps the
// user's own configuration; and the tool itself.
#include "session_testkit.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvel::testkit;
using nlohmann::json;

namespace {

// GoogleTest takes ownership of the environment and deletes it. Registering during static
// initialization puts it in place before the first test runs.
auto* const kHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

// One corvel-session process: its stdin is ours to write, its event lines are collected.
class Harness {
 public:
  // `args` is filled before the fork, and `argv` only points into its strings. O_CLOEXEC keeps the
  // spare pipe ends out of the tool: with its own copy of the write end of `in_pipe` it would
  // never see end of input. The copies dup2 makes on 0 and 1 stay open across execv.
  explicit Harness(const json& opts, std::vector<std::string> extra = {}) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    std::vector<std::string> args{(bin_dir() / "corvel-session").string(), opts.dump()};
    for (auto& e : extra) args.push_back(e);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The parent has closed its copies of the child's ends, so `read_lines` reaches end of file
    // once the last writer of the output pipe is gone.
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  // The order matters: end the input, give the tool ten seconds, kill it if it is still there,
  // then join the reader. `out_fd_` is closed last because the reader thread uses it until it
  // returns.
  ~Harness() {
    close_stdin();
    if (pid_ > 0 && !reaped_) {
      if (!wait_exit(10s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  // A short write counts as a failure. The ASSERT returns from this helper only, so the calling
  // test goes on.
  void type(std::string_view text) {
    ASSERT_EQ(::write(in_fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_stdin() {
    if (in_fd_ >= 0) ::close(in_fd_);
    // The reset lets the destructor call this again without closing a descriptor number that has
    // since been reused.
    in_fd_ = -1;
  }

  std::size_t count(std::string_view type) {
    std::lock_guard lk(mu_);
    return count_locked(type);
  }
  // True as soon as at least `n` events of the type have arrived, counting those from before the
  // call; false on timeout.
  bool wait_count(std::string_view type, std::size_t n, std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return count_locked(type) >= n; });
  }
  std::vector<json> of(std::string_view type) {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (auto& e : events_)
      if (e["type"] == type) out.push_back(e);
    return out;
  }
  std::vector<json> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Joins the bytes of the `pty_data` events in order, so a search also finds text that was split
  // between two events.
  std::string output() {
    std::string s;
    for (auto& e : of("pty_data"))
      for (auto& b : e["bytes"]) s.push_back(static_cast<char>(b.get<int>()));
    return s;
  }
  // The exit status, or nullopt if it has not exited in time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kPatience) {
    // A child can be reaped once only, so later calls, the destructor's check included, rely on
    // the stored result.
    if (reaped_) return status_;
    int st = 0;
    if (!wait_until([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, timeout)) return std::nullopt;
    reaped_ = true;
    // Death by a signal is reported the way shells do it: SIGKILL, 9, gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Every line it wrote is collected before anyone looks at them.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return ended_; });
    return status_;
  }

  // Runs one command line at a prompt and returns the block it finished.
  json run(const std::string& line) {
    std::size_t started = count("block_started");
    type(line + "\n");
    EXPECT_TRUE(wait_count("block_started", started + 1)) << line << "\n" << output();
    // The old block finishes before the next prompt's block starts, so once the new start is in,
    // the last finished block is the one for this line.
    auto done = of("block_finished");
    return done.empty() ? json() : done.back()["block"];
  }

 private:
  // The caller must hold `mu_`. The predicate in `wait_count` already runs under it, and calling
  // `count` there would lock the mutex twice.
  std::size_t count_locked(std::string_view type) {
    std::size_t n = 0;
    for (auto& e : events_) n += e["type"] == type;
    return n;
  }
  void read_lines() {
    std::string buf;
    char tmp[65536];
    for (;;) {
      ssize_t n = ::read(out_fd_, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
      // A read may end in the middle of a line. After `{"a":1}\n{"b"` the first object is parsed
      // and `{"b"` stays in `buf` for the next read to complete.
      std::size_t start = 0, nl;
      std::vector<json> parsed;
      while ((nl = buf.find('\n', start)) != std::string::npos) {
        parsed.push_back(json::parse(buf.substr(start, nl - start)));
        start = nl + 1;
      }
      buf.erase(0, start);
      // Parsing is done before the lock is taken, so waiting tests are held up only while the
      // finished events are moved over.
      std::lock_guard lk(mu_);
      for (auto& p : parsed) events_.push_back(std::move(p));
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1;
  bool reaped_ = false;
  bool ended_ = false;  // the tool's output has ended
  std::optional<int> status_;
  std::thread reader_;
  // Guards `events_` and `ended_`, which the reader thread writes; the process id, the descriptors
  // and the status belong to the test's thread.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

// The transcripts go below `cwd`, so they land in the test's own temporary directory. Without
// `with_zdotdir` the key is left out altogether.
json spawn_opts(const fs::path& cwd, const std::string& shell, bool with_zdotdir) {
  json o = {{"cwd", cwd.string()},
            {"rows", 24},
            {"cols", 80},
            {"shell", shell},
            {"transcript_dir", (cwd / ".corvel" / "transcripts").string()}};
  if (with_zdotdir) o["zdotdir"] = zdotdir().string();
  return o;
}

struct ShellCase {
  std::string shell;
  std::string source_line;  // empty: the session points the shell at the scripts itself
};

TEST(ShellScripts, SameMarksForTheSameCommandsInEveryShell) {
  const ShellCase shells[] = {
      {"/bin/zsh", ""},
      {"/bin/bash", "source '" + (zdotdir() / ".bashrc").string() + "'"},
      {"/usr/bin/fish", "source '" + (zdotdir() / "config.fish").string() + "'"},
  };
  for (const auto& sc : shells) {
    SCOPED_TRACE(sc.shell);
    TempDir work("corvel-work");
    Harness h(spawn_opts(work.path, sc.shell, sc.source_line.empty()));
    // In bash and fish the first block can start only once this line has loaded the script, so the
    // wait below also shows that sourcing worked.
    if (!sc.source_line.empty()) h.type(sc.source_line + "\n");
    ASSERT_TRUE(h.wait_count("block_started", 1)) << h.output();

    struct Expect {
      std::string line, cwd;
      int status;
    };
    const Expect expects[] = {
        {"echo hi", work.path.string(), 0},
        {"false", work.path.string(), 1},
        {"cd /tmp", work.path.string(), 0},
        {"printf 'a;b'", "/tmp", 0},
    };
    // A block carries the directory its prompt was in: `cd /tmp` still reports the work directory,
    // and the `printf` after it is the first to report `/tmp`.
    for (const auto& e : expects) {
      json b = h.run(e.line);
      ASSERT_TRUE(b.is_object()) << e.line;
      EXPECT_EQ(b["command"], e.line);
      EXPECT_EQ(b["cwd"], e.cwd) << e.line;
      EXPECT_EQ(b["exit_code"], e.status) << e.line;
      ASSERT_FALSE(b["output_start_row"].is_null()) << e.line;
      EXPECT_GT(b["output_start_row"].get<std::uint64_t>(), b["prompt_row"].get<std::uint64_t>()) << e.line;
      EXPECT_GE(b["output_end_row"].get<std::uint64_t>(), b["output_start_row"].get<std::uint64_t>()) << e.line;
    }
    // This is the block of the prompt now waiting, which has started but not finished.
    EXPECT_EQ(h.of("block_started").back()["block"]["cwd"], "/tmp");
    // An empty line at the prompt: the prompt block closes without a status, no command.
    json empty = h.run("");
    EXPECT_EQ(empty["command"], "");
    EXPECT_TRUE(empty["exit_code"].is_null());
    // Four commands and the empty line.
    EXPECT_EQ(h.of("block_finished").size(), 5u);

    h.type("exit\n");
    EXPECT_EQ(h.wait_exit(), 0);
    auto all = h.events();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["type"], "exited");
    EXPECT_EQ(h.count("exited"), 1u);
  }
}

TEST(ShellScripts, ZshLoadsTheUsersFilesOnceAndKeepsTheirSetup) {
  TempDir user("corvel-user-zdotdir");
  // ZDOTDIR of this process is what the session hands the script as the user's.
  ::setenv("ZDOTDIR", user.path.c_str(), 1);
  const std::string ours = (zdotdir() / ".zshrc").string();
  std::ofstream(user.path / ".zshenv") << "export CORVEL_TEST_ENV=from-zshenv\n";
  // A user who sources the integration from their own file must get its hooks once, and
  // still keep what their file sets after that line.
  std::ofstream(user.path / ".zshrc") << "alias hello='echo hello-from-alias'\n"
                                         "source '"
                                      << ours
                                      << "'\n"
                                         "precmd() { : }\n"
                                         "setopt nounset ksharrays\n"
                                         "PROMPT='userprompt> '\n";
  // The compact case has to come first: the `unset` line appended for the second case stays in
  // `.zshenv`.
  for (bool compact : {true, false}) {
    SCOPED_TRACE(compact ? "compact prompt" : "user prompt");
    if (!compact) std::ofstream(user.path / ".zshenv", std::ios::app) << "unset CORVEL_COMPACT_PROMPT\n";
    TempDir work("corvel-work");
    Harness h(spawn_opts(work.path, "/bin/zsh", true));
    ASSERT_TRUE(h.wait_count("block_started", 1)) << h.output();
    h.run("echo \"$CORVEL_TEST_ENV:$ZDOTDIR\"");
    h.run("hello");
    // Under `ksharrays` a plain `${#name}` would measure the first element; `[@]` counts the
    // elements.
    h.run("print -r -- ${#precmd_functions[@]} ${#preexec_functions[@]}");
    std::string out = h.output();
    // The trailing line break pins the end of the path, so a ZDOTDIR that merely begins with the
    // user's directory does not match.
    EXPECT_NE(out.find("from-zshenv:" + user.path.string() + "\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("hello-from-alias"), std::string::npos) << out;
    EXPECT_NE(out.find("133;C\a2 1\r\n"), std::string::npos) << testing::PrintToString(out);  // ours, once each
    EXPECT_EQ(out.find("userprompt> ") != std::string::npos, !compact) << out;
    // One block per command line: doubled hooks would open extra ones.
    EXPECT_EQ(h.of("block_finished").size(), 3u);
    // Three finished blocks and the prompt still open.
    EXPECT_EQ(h.of("block_started").size(), 4u);
    h.type("exit\n");
    EXPECT_EQ(h.wait_exit(), 0);
  }
  ::unsetenv("ZDOTDIR");
}

TEST(ShellScripts, BashKeepsTheUsersPromptCommandAndDebugTrap) {
  TempDir work("corvel-work");
  Harness h(spawn_opts(work.path, "/bin/bash", false));
  // The user's PROMPT_COMMAND ends in a semicolon, so joining another command to it with one more
  // would give `;;`, a syntax error in bash.
  h.type("PROMPT_COMMAND='echo pc-ran;'; trap 'dbg=$((dbg+1))' DEBUG; HISTCONTROL=ignorespace; source '" +
         (zdotdir() / ".bashrc").string() + "'\n");
  ASSERT_TRUE(h.wait_count("block_started", 1)) << h.output();
  EXPECT_EQ(h.run("echo \"dbg=$dbg\"")["command"], "echo \"dbg=$dbg\"");
  // Not in the history: the command itself is still reported.
  EXPECT_EQ(h.run(" echo \"dbg=$dbg\"")["command"], "echo \"dbg=$dbg\"");
  std::string out = h.output();
  auto first = out.find("dbg=");
  ASSERT_NE(first, std::string::npos) << out;
  // The output lines (after the C mark) show the user's trap still counting.
  std::vector<int> counts;
  // The mark ahead of `dbg=` tells the command's output from the echo of the typed line. The
  // pattern is 10 characters long, so `at + 10` is the first digit.
  for (std::size_t at = out.find("133;C\adbg="); at != std::string::npos; at = out.find("133;C\adbg=", at + 1))
    counts.push_back(std::atoi(out.c_str() + at + 10));
  ASSERT_EQ(counts.size(), 2u) << out;
  EXPECT_GT(counts[1], counts[0]);
  std::size_t pc = 0;
  for (std::size_t at = out.find("pc-ran\r\n"); at != std::string::npos; at = out.find("pc-ran\r\n", at + 1)) ++pc;
  // One prompt after the `source` line and one after each of the two commands. The echo of the
  // typed assignment has `;` after `pc-ran` and is not counted.
  EXPECT_EQ(pc, 3u);  // once per prompt
  h.type("exit\n");
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(SessionTool, EndOfInputLeavesTheSessionRunningAndResizesApply) {
  TempDir work("corvel-work");
  // The resize is due after 150 ms, to 30 rows and 100 columns. The shell sleeps for 500 ms first,
  // so `stty size` runs when the new size should be in place.
  Harness h(spawn_opts(work.path, "/bin/dash", false), {"--resize-after-ms", "150:30:100"});
  h.type("sleep 0.5; stty size; exit\n");
  h.close_stdin();  // the shell still has its line to run
  ASSERT_EQ(h.wait_exit(), 0);
  EXPECT_NE(h.output().find("30 100"), std::string::npos) << h.output();
  bool resized = false;
  // Any one diff with the new size is enough; earlier ones still have 24 by 80.
  for (auto& d : h.of("grid_diff")) resized |= d["diff"]["size"] == json::array({30, 100});
  EXPECT_TRUE(resized);
  auto all = h.events();
  EXPECT_EQ(all.back(), json({{"type", "exited"}, {"code", 0}}));
}

TEST(SessionTool, BadArgumentsAreRefusedWithAMessage) {
  // The last two have valid options and fail on the resize argument: zero rows, then no value at
  // all.
  const std::vector<std::vector<std::string>> cases = {
      {"not json"},
      {R"({"cwd":"/","rows":24,"cols":80})"},  // no transcript_dir
      {R"({"cwd":"/","rows":24,"cols":80,"transcript_dir":"/t"})", "--resize-after-ms", "10:0:80"},
      {R"({"cwd":"/","rows":24,"cols":80,"transcript_dir":"/t"})", "--resize-after-ms"},
  };
  for (const auto& args : cases) {
    std::string cmd = (bin_dir() / "corvel-session").string();
    // Single quotes carry the JSON's double quotes through the shell unchanged; this works because
    // no case contains a single quote.
    for (auto& a : args) cmd += " '" + a + "'";
    cmd += " </dev/null 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int st = ::pclose(p);
    EXPECT_EQ(WEXITSTATUS(st), 2) << cmd;
    EXPECT_TRUE(out.starts_with("[corvel] ERROR corvel-session: ")) << out;
  }
}

}  // namespace
