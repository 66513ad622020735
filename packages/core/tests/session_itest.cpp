// Real zsh sessions with the shell-integration scripts: command blocks, working directories,
// agent runs with their transcripts, and the end of a session.
#include "session_testkit.hpp"

#include <corvel/core/session.hpp>

#include <gtest/gtest.h>

#include <algorithm>

using namespace corvel::core;
using namespace corvel::testkit;

namespace {

auto* const kHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

struct ZshSession {
  TempDir work{"corvel-work"};
  std::optional<Session> session;
  std::unique_ptr<EventLog> log;

  ZshSession() {
    SpawnOpts opts;
    opts.cwd = work.path.string();
    opts.rows = 24;
    opts.cols = 80;
    opts.shell = "/bin/zsh";
    opts.zdotdir = zdotdir().string();
    opts.transcript_dir = (work.path / ".corvel" / "transcripts").string();
    auto spawned = Session::spawn(opts);
    if (!spawned) {
      ADD_FAILURE() << spawned.error().to_string();
      return;
    }
    session.emplace(std::move(spawned->session));
    log = std::make_unique<EventLog>(std::move(spawned->events));
  }
  ~ZshSession() {
    if (session) (void)session->pty->kill();
    if (log) log->wait_end();
  }

  // Runs one command line and waits for the prompt after it: its block is the one finished.
  // `while_running`, when given, is called once the line is typed, before the next prompt.
  CommandBlock run(const std::string& line, const std::function<void()>& while_running = {}) {
    std::size_t started = log->all<event::BlockStarted>().size();
    std::size_t finished = log->all<event::BlockFinished>().size();
    EXPECT_GE(started, finished + 1) << "no prompt open before " << line;
    // Typed only once the prompt is drawn whole (its end mark is out): text typed earlier is
    // echoed by the terminal ahead of the prompt and moves the rows.
    EXPECT_TRUE(log->wait_for([&](const std::vector<SessionEvent>& evs) {
      std::string out;
      for (const auto& e : evs)
        if (auto* p = std::get_if<event::PtyData>(&e)) out.append(p->bytes.begin(), p->bytes.end());
      std::size_t ends = 0;
      for (auto at = out.find("\x1b]133;B\a"); at != std::string::npos; at = out.find("\x1b]133;B\a", at + 1)) ++ends;
      return ends >= started;
    })) << "the prompt before "
        << line << " was not drawn";
    type(*session, line + "\n");
    if (while_running) while_running();
    EXPECT_TRUE(log->wait_count<event::BlockStarted>(started + 1)) << line;
    auto done = log->all<event::BlockFinished>();
    EXPECT_EQ(done.size(), finished + 1) << line;
    return done.empty() ? CommandBlock{} : done.back().block;
  }
  void wait_prompt() { ASSERT_TRUE(log->wait_count<event::BlockStarted>(1)); }
};

TEST(ZshSession, BlocksCarryCommandCwdStatusAndRows) {
  ZshSession z;
  ASSERT_TRUE(z.session);
  z.wait_prompt();
  const std::string home = z.work.path.string();

  struct Expect {
    std::string line;
    std::string cwd;
    int status;
    std::uint64_t output_rows;  // output_end_row - output_start_row
  };
  const Expect expects[] = {
      {"echo hi", home, 0, 1},
      {"false", home, 1, 0},
      {"cd /tmp", home, 0, 0},         // the block keeps the directory it started in
      {"printf 'a;b'", "/tmp", 0, 1},  // zsh moves the unfinished line down before its prompt
  };
  std::uint64_t prev_end = 0;
  bool first = true;
  for (const auto& e : expects) {
    CommandBlock b = z.run(e.line);
    EXPECT_EQ(b.command, e.line);
    EXPECT_EQ(b.cwd, e.cwd) << e.line;
    EXPECT_EQ(b.exit_code, e.status) << e.line;
    ASSERT_TRUE(b.output_start_row && b.output_end_row) << e.line;
    EXPECT_EQ(*b.output_start_row, b.prompt_row + 1) << e.line;
    EXPECT_EQ(*b.output_end_row - *b.output_start_row, e.output_rows) << e.line;
    if (!first) {
      EXPECT_EQ(b.prompt_row, prev_end) << e.line;  // each prompt where the last block ended
    }
    first = false;
    prev_end = *b.output_end_row;
    ASSERT_TRUE(b.ended_at_ms);
    EXPECT_GE(*b.ended_at_ms, b.started_at_ms);
  }
  EXPECT_EQ(z.log->all<event::BlockStarted>().back().block.cwd, "/tmp");

  // The application's own directory change lands in the open block.
  z.session->set_cwd("/from/the/app");
  EXPECT_EQ(z.run("true").cwd, "/from/the/app");
}

TEST(ZshSession, AgentRunRecordsExactlyTheOutputOfTheRun) {
  // The agent waits for a line before it prints, so its output never shares a read with the
  // command-line mark: the transcript starts with the chunk after that mark's.
  write_executable(PrivateHome::home() / ".local" / "bin" / "claude",
                   "#!/bin/sh\nread go\nfor i in 1 2 3 4 5; do printf 'agent line %s\\n' \"$i\"; done\n"
                   "printf '\\033[1mbold\\033[0m\\n'\nexit 3\n");
  write_executable(PrivateHome::home() / ".local" / "bin" / "vim", "#!/bin/sh\necho not an agent\n");
  ZshSession z;
  ASSERT_TRUE(z.session);
  z.wait_prompt();

  z.run("vim notes.txt");
  EXPECT_TRUE(z.log->all<event::AgentRunStarted>().empty());

  CommandBlock block = z.run("claude --print hi", [&] {
    EXPECT_TRUE(z.log->wait_count<event::AgentRunStarted>(1));
    type(*z.session, "go\n");
  });
  EXPECT_EQ(block.exit_code, 3);
  auto events = z.log->snapshot();
  std::optional<AgentRun> started, finished;
  std::string output;  // the pty_data between the two run events
  bool after_block = false;
  for (const auto& ev : events) {
    if (auto* s = std::get_if<event::AgentRunStarted>(&ev))
      started = s->run;
    else if (auto* f = std::get_if<event::AgentRunFinished>(&ev)) {
      finished = f->run;
      EXPECT_TRUE(after_block) << "agent_run_finished must follow its block_finished directly";
    } else if (auto* p = std::get_if<event::PtyData>(&ev); p && started && !finished)
      output.append(p->bytes.begin(), p->bytes.end());
    after_block = std::holds_alternative<event::BlockFinished>(ev);
  }
  ASSERT_TRUE(started && finished);
  EXPECT_EQ(started->kind, AgentKind::Claude);
  EXPECT_EQ(started->command, "claude --print hi");
  EXPECT_EQ(started->block_id, block.id);
  EXPECT_EQ(started->cwd, z.work.path.string());
  EXPECT_EQ(started->started_at_ms, block.started_at_ms);
  EXPECT_FALSE(started->branch);
  EXPECT_EQ(finished->id, started->id);
  EXPECT_EQ(finished->exit_code, 3);
  EXPECT_EQ(finished->ended_at_ms, block.ended_at_ms);
  EXPECT_EQ(fs::path(started->transcript_path),
            z.work.path / ".corvel" / "transcripts" / (started->id.to_string() + ".log"));
  std::string transcript = read_file(started->transcript_path);
  EXPECT_EQ(transcript, output);
  EXPECT_NE(transcript.find("agent line 5\r\n\x1b[1mbold"), std::string::npos);
  EXPECT_EQ(transcript.find("633;E"), std::string::npos);  // the command-line chunk is not in it
}

TEST(ZshSession, HundredRunsLeaveNoDescriptorOpen) {
  write_executable(PrivateHome::home() / ".local" / "bin" / "codex", "#!/bin/sh\necho run\n");
  ZshSession z;
  ASSERT_TRUE(z.session);
  z.wait_prompt();
  const std::size_t before = count_open_fds();
  constexpr std::size_t kRuns = 100;
  std::string lines;
  for (std::size_t i = 0; i < kRuns; ++i) lines += "codex " + std::to_string(i) + "\n";
  type(*z.session, lines);  // typed ahead: zsh still gives each line its own block
  ASSERT_TRUE(z.log->wait_count<event::AgentRunFinished>(kRuns, 30s));
  EXPECT_EQ(z.log->all<event::AgentRunStarted>().size(), kRuns);
  EXPECT_EQ(count_open_fds(), before);
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(z.work.path / ".corvel" / "transcripts")) (void)e, ++files;
  EXPECT_EQ(files, kRuns);
}

TEST(ZshSession, ExitGivesOneExitedLastWithTheCodeAndSetCwdStillWorks) {
  ZshSession z;
  ASSERT_TRUE(z.session);
  z.wait_prompt();
  type(*z.session, "exit 3\n");
  ASSERT_TRUE(z.log->wait_end());
  auto events = z.log->snapshot();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(EventLog::count<event::Exited>(events), 1u);
  EXPECT_EQ(std::get<event::Exited>(events.back()).code, std::optional<int>(3));
  EXPECT_EQ(EventLog::count<event::Bell>(events), 0u);
  // The detector outlives the pump: nothing to see, nothing to fail.
  z.session->set_cwd("/after/exit");
  std::lock_guard lk(z.session->blocks->mu);
  EXPECT_EQ(z.session->blocks->detector.cwd(), "/after/exit");
}

TEST(ZshSession, KillEndsTheSessionAndResizeReachesTheGrid) {
  ZshSession z;
  ASSERT_TRUE(z.session);
  z.wait_prompt();
  ASSERT_TRUE(z.session->resize({30, 100}));
  ASSERT_TRUE(z.log->wait_for([](const auto& evs) {
    for (const auto& e : evs)
      if (auto* d = std::get_if<event::GridDiffEv>(&e); d && d->diff.size == TermSize{30, 100}) return true;
    return false;
  }));
  type(*z.session, "stty size\n");
  ASSERT_TRUE(z.log->wait_count<event::BlockFinished>(1));
  std::string data;
  for (auto& p : z.log->all<event::PtyData>()) data.append(p.bytes.begin(), p.bytes.end());
  EXPECT_NE(data.find("30 100"), std::string::npos);
  ASSERT_TRUE(z.session->pty->kill());
  ASSERT_TRUE(z.log->wait_end());
  // What the shell makes of the hang-up is its own affair (zsh leaves with status 1); the
  // session ends with its exit either way.
  auto events = z.log->snapshot();
  ASSERT_FALSE(events.empty());
  auto* exited = std::get_if<event::Exited>(&events.back());
  ASSERT_TRUE(exited);
  EXPECT_NE(exited->code, std::optional<int>(0));
}

// An interrupt makes the terminal throw away the output it has not handed over; the session
// says so in its place in the stream, before the interrupt's own echo, and only when the
// terminal really flushed.
struct InterruptCase {
  const char* name;
  const char* line;  // runs a flood that ^C ends
  bool flushes;
  friend void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }
};

class ZshInterrupt : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(ZshInterrupt, FlushIsReportedOnlyWhenTheTerminalFlushed) {
  const auto& c = GetParam();
  ZshSession z;
  ASSERT_TRUE(z.session);
  z.wait_prompt();
  const std::string text = std::string(c.line) + "\n";
  type(*z.session, text);
  ASSERT_TRUE(z.log->wait_for([](const auto& evs) {
    std::size_t ys = 0;
    for (const auto& e : evs)
      if (auto* p = std::get_if<event::PtyData>(&e))
        ys += static_cast<std::size_t>(std::count(p->bytes.begin(), p->bytes.end(), 'y'));
    return ys > 10000;
  }));
  type(*z.session, "\x03");
  ASSERT_TRUE(z.log->wait_count<event::BlockFinished>(1)) << "the interrupt did not end the flood";
  auto events = z.log->snapshot();
  std::size_t flushes = EventLog::count<event::OutputFlushed>(events);
  if (!c.flushes) {
    EXPECT_EQ(flushes, 0u);
    return;
  }
  EXPECT_GE(flushes, 1u);
  // The echo of ^C comes after the last flush: it was written after the output went.
  std::string after;
  bool flushed = false;
  for (const auto& e : events) {
    if (std::holds_alternative<event::OutputFlushed>(e)) {
      flushed = true;
      after.clear();
    } else if (auto* p = std::get_if<event::PtyData>(&e); p && flushed) {
      after.append(p->bytes.begin(), p->bytes.end());
    }
  }
  EXPECT_NE(after.find("^C"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZshInterrupt,
    ::testing::Values(InterruptCase{"Default", "yes", true},
                      // NOFLSH: the signal comes, the output stays
                      InterruptCase{"NoFlush", "stty noflsh; yes; stty -noflsh", false},
                      // without ISIG ^C is a plain byte; `head` takes it and the flood ends
                      InterruptCase{"NoSignals",
                                    "stty -isig -icanon; (yes & p=$!; head -c 1 >/dev/null; kill $p); stty sane",
                                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Session, SpawnFailureIsThePtyError) {
  SpawnOpts opts;
  opts.cwd = "/";
  opts.rows = 24;
  opts.cols = 80;
  opts.shell = "/usr/local/bin/nu";  // listed, but not installed here
  if (fs::exists("/usr/local/bin/nu")) GTEST_SKIP() << "nu is installed";
  auto spawned = Session::spawn(opts);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind(), CoreError::Kind::PtySpawn);
  EXPECT_TRUE(spawned.error().detail().starts_with("spawn: ")) << spawned.error().detail();
}

}  // namespace
