// The bounded child-process runner and its spawning core.

#include <corvel/app/proc.hpp>

#include <corvel/base/util.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace corvel::app::proc;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The whole script travels as one argument, so pipes, redirections and "&" are read by the shell
// and not by the runner.
Command sh(std::string script) {
  return Command("sh", {"-c", std::move(script)});
}

// A file that cannot be opened gives an empty string, which then fails the caller's text checks.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Runner, LargeOutputWithinTheLimitComesBackWholeAndNotTimedOut) {
  // More than any pipe holds: reading only after exit would block the writer until the
  // limit and report a time-out.
  auto t0 = Clock::now();
  // The printf format prints one "e" per argument and none of the argument itself, so 70000
  // numbers give 70000 letters. Both streams exceed the 65536 bytes a Linux pipe holds by default,
  // so they must be drained side by side.
  auto r = run_with_timeout(sh("head -c 200000 /dev/zero | tr '\\0' x; printf 'e%.0s' $(seq 1 70000) >&2"), 2s);
  EXPECT_LT(Clock::now() - t0, 1500ms);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stdout_text, std::string(200000, 'x'));
  EXPECT_EQ(r.stderr_text, std::string(70000, 'e'));
}

TEST(Runner, AGrandchildHoldingThePipesDoesNotHoldTheCaller) {
  auto t0 = Clock::now();
  // The background sleep inherits the output pipe and keeps it open for 5 seconds. Waiting for end
  // of file would overrun the 500ms limit, so the runner has to go by the exit of the shell
  // itself.
  auto r = run_with_timeout(sh("sleep 5 & echo hi"), 500ms);
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stdout_text, "hi");
}

TEST(Runner, InvalidUtf8IsReplacedAndWhiteSpaceTrimmed) {
  // Bytes 377 and 376 (octal) can never start a character and give one replacement each, while the
  // cut-off three-byte sequence 342 202 gives a single one. On stderr the trimming also takes the
  // no-break space, 302 240.
  auto r = run_with_timeout(sh("printf '\\377\\376a\\342\\202'; printf ' \\n\\302\\240 err \\n\\n' >&2"), 2s);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.stdout_text,
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "a\xEF\xBF\xBD");
  EXPECT_EQ(r.stderr_text, "err");
}

TEST(Runner, AMissingProgramIsTheSystemsErrorNotExit127) {
  auto r = run_with_timeout(Command("corvel-no-such-program-here", {"x"}), 1s);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, corvel::core::os_error_text(ENOENT));
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.timed_out);
  // A path with a slash skips the PATH search, and its failure must come back the same way.
  auto abs = run_with_timeout(Command("/nonexistent/corvel-prog"), 1s);
  ASSERT_TRUE(abs.error);
  EXPECT_EQ(*abs.error, corvel::core::os_error_text(ENOENT));
}

TEST(Runner, AProgramPastItsLimitIsKilledAndReportedTimedOut) {
  auto t0 = Clock::now();
  // With exec, sleep takes over the shell's process, so killing that one process ends everything
  // the script started. Output written before the kill is still returned.
  auto r = run_with_timeout(sh("echo before; exec sleep 10"), 300ms);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 900ms);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.stdout_text, "before");
}

TEST(Runner, NonZeroStatusWithStderr) {
  // A program that ran and failed leaves error empty; only success turns false.
  auto r = run_with_timeout(sh("echo '  oops  ' >&2; exit 1"), 2s);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.stderr_text, "oops");
  EXPECT_EQ(r.stdout_text, "");
}

TEST(Runner, EnvironmentChangesWorkingDirectoryAndStdin) {
  ::setenv("CORVEL_RUNNER_DROP", "gone", 1);
  // The form ${NAME-unset} prints "unset" only for a variable that does not exist, so removing a
  // variable is told apart from setting it to empty.
  Command c = sh("echo \"$CORVEL_RUNNER_X|${CORVEL_RUNNER_DROP-unset}|$(pwd)\"; cat; echo end");
  c.set_env("CORVEL_RUNNER_X", "set").remove_env("CORVEL_RUNNER_DROP").current_dir("/tmp");
  auto r = run_with_timeout(c, 2s);
  ::unsetenv("CORVEL_RUNNER_DROP");
  EXPECT_FALSE(r.error);
  // Standard input is /dev/null: `cat` ends at once.
  EXPECT_EQ(r.stdout_text, "set|unset|/tmp\nend");
  // The program exists here, so ENOENT can only come from the working directory.
  auto bad_dir = run_with_timeout(Command("true").current_dir("/nonexistent-corvel-dir"), 1s);
  ASSERT_TRUE(bad_dir.error);
  EXPECT_EQ(*bad_dir.error, corvel::core::os_error_text(ENOENT));
}

TEST(Runner, ChildLeadsANewSessionWithOnlyTheStandardStreams) {
  fs::path out = fs::temp_directory_path() / ("corvel-runner-probe-" + std::to_string(getpid()));
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // A blocked signal stays blocked across fork and exec, so the child would inherit SIGUSR1 as
  // blocked unless the runner clears the mask. The old mask is put back afterwards for the tests
  // that follow.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  auto r = run_with_timeout(Command(CORVEL_TEST_PROBE, {out.string()}), 5s);
  ::close(leaked);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_TRUE(r.success);
  std::string text = slurp(out);
  fs::remove(out);
  EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nfds=0,1,2\n"), std::string::npos) << text;
  // A session leader: its session id is its own pid.
  auto sid = run_with_timeout(sh("ps -o sid= -p $$; echo $$"), 2s);
  // Extraction with >> skips the padding ps puts before the number, so the two pids compare as
  // bare text.
  std::istringstream in(sid.stdout_text);
  std::string a, b;
  in >> a >> b;
  EXPECT_EQ(a, b) << sid.stdout_text;
}

TEST(Runner, RawCoreWithoutALimitReportsExitCodeAndBytes) {
  // The raw core neither trims nor decodes. The expected string is given its length because a
  // plain literal would end at the NUL byte.
  RawOutput r = run(sh("printf 'a\\0b'; exit 3"));
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_bytes, std::string("a\0b", 3));
  EXPECT_FALSE(r.success());
  // Death by a signal is not an exit: exited is false and the signal number is reported instead.
  RawOutput k = run(sh("kill -TERM $$"));
  EXPECT_FALSE(k.exited);
  EXPECT_EQ(k.term_signal, SIGTERM);
  // A quick program answers quickly: the end is noticed at once, not on a polling tick, so the
  // quickest of 20 runs is shorter than any tick worth having. (The quickest, not the sum: a
  // loaded machine slows some runs, never all of them.)
  auto quickest = Clock::duration::max();
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    EXPECT_TRUE(run(Command("true")).success());
    quickest = std::min(quickest, Clock::now() - t0);
  }
  EXPECT_LT(quickest, 20ms);
}

TEST(TrimmedOr, BlankGivesTheFallback) {
  EXPECT_EQ(trimmed_or(" \n\r\n\t ", "fallback"), "fallback");
  EXPECT_EQ(trimmed_or("  word  ", "fallback"), "word");
  // The no-break space and the ideographic space (U+3000) count as white space too.
  EXPECT_EQ(trimmed_or("\xC2\xA0x\xE3\x80\x80", "f"), "x");
  EXPECT_EQ(trimmed_or("", "f"), "f");
}
