// The agent tracker: which command lines start a run, its transcript file, and its end.
#include <corvel/base/util.hpp>
#include <corvel/core/agent.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace corvel::core;
namespace fs = std::filesystem;

namespace {

// Owns a fresh directory for one test. The destructor deletes the whole tree, so transcripts and
// folders the tracker creates below it go too.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a writable string
    // of our own.
    std::string tmpl = (fs::temp_directory_path() / "corvel-agent-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code form reports failure without throwing; an exception leaving a destructor
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Reads the bytes unchanged, NULs included. A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A block as it looks while its command still runs: no end time and no exit code. Each call makes
// a new id, so two blocks with the same command are still different blocks.
CommandBlock block_with(std::string command) {
  CommandBlock b;
  b.id = Uuid::new_v4();
  b.session_id = SessionId::new_v4();
  b.command = std::move(command);
  b.cwd = "/home/u/project";
  b.started_at_ms = 1234;
  return b;
}

// The length comes from the view, not from a terminator. A plain literal is still cut at its first
// NUL when it becomes a view, so text with a NUL in it must come as a string with an explicit
// length.
void write(AgentTracker& t, std::string_view s) {
  t.write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(AgentKind, DetectFromCommand) {
  struct Case {
    const char* command;
    AgentKind kind;
  };
  // The first word decides, reduced to what follows its last slash, and must match exactly, case
  // included. "/usr/local/bin/codex --full-auto" gives "codex", while "npx claude" gives "npx",
  // which is Other. Where no name is left, as in blank text or "claude/", the kind is Shell.
  const Case cases[] = {
      {"claude", AgentKind::Claude},
      {"/usr/local/bin/codex --full-auto", AgentKind::Codex},
      {"   aider", AgentKind::Aider},
      {"\t\xE3\x80\x80"
       "aider --yes",
       AgentKind::Aider},  // U+3000 separates words too
      {"cursor-agent chat", AgentKind::CursorAgent},
      {"./claude", AgentKind::Claude},
      {"Claude", AgentKind::Other},
      {"npx claude", AgentKind::Other},
      {"env X=1 aider", AgentKind::Other},
      {"ls", AgentKind::Other},
      {"claude-code", AgentKind::Other},
      {"", AgentKind::Shell},
      {"  \t ", AgentKind::Shell},
      {"claude/", AgentKind::Shell},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_kind::detect_from_command(c.command), c.kind) << c.command;
}

TEST(AgentTracker, RunRecordsItsTranscriptUntilItsBlockFinishes) {
  TempDir dir;
  const std::string tdir = (dir.path / "nested" / "transcripts").string();  // created on demand
  AgentTracker t(tdir);
  SessionId sid = SessionId::new_v4();
  write(t, "before");  // no run: nothing is written anywhere

  CommandBlock b = block_with("claude --resume");
  EXPECT_FALSE(t.on_block_start(block_with("ls"), sid, std::nullopt));
  auto run = t.on_block_start(b, sid, std::nullopt);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->kind, AgentKind::Claude);
  EXPECT_EQ(run->session_id, sid);
  EXPECT_EQ(run->block_id, b.id);
  EXPECT_EQ(run->command, "claude --resume");
  EXPECT_EQ(run->cwd, "/home/u/project");
  EXPECT_FALSE(run->branch);
  EXPECT_EQ(run->started_at_ms, 1234);
  EXPECT_FALSE(run->ended_at_ms || run->exit_code);
  // The file is named after the run's id, not the command, so repeated runs of one command do not
  // share a file.
  EXPECT_EQ(run->transcript_path, (fs::path(tdir) / (run->id.to_string() + ".log")).string());

  // The same block reported again does not start a second run.
  EXPECT_FALSE(t.on_block_start(b, sid, std::nullopt));

  write(t, "\x1b[1mhello\x1b[0m\r\n");
  write(t, "");
  // Six bytes: NUL, 0xFF, a space and "raw". The transcript keeps raw output, so neither the NUL
  // nor the invalid UTF-8 may end or change it.
  write(t, std::string("\0\xff raw", 6));
  // Same agent but a new block id: a run is matched by its block, not by its command, and stays
  // open here.
  EXPECT_FALSE(t.on_block_finish(block_with("claude")));  // another block: not ours

  CommandBlock done = b;
  done.ended_at_ms = 5678;
  done.exit_code = 3;
  auto fin = t.on_block_finish(done);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->id, run->id);
  EXPECT_EQ(fin->ended_at_ms, 5678);
  EXPECT_EQ(fin->exit_code, 3);
  EXPECT_FALSE(t.current_run());
  EXPECT_FALSE(t.has_transcript_file());
  write(t, "after");

  // 15 bytes from the first write and 6 from the last make 21. Neither "before" nor "after" is
  // among them, so recording covers just the time between start and finish.
  EXPECT_EQ(read_file(run->transcript_path), std::string("\x1b[1mhello\x1b[0m\r\n\0\xff raw", 21));
  EXPECT_EQ(fs::status(run->transcript_path).permissions() & fs::perms::others_exec, fs::perms::none);
}

TEST(AgentTracker, BlockWithoutEndTimeOrStatusFinishesNow) {
  TempDir dir;
  AgentTracker t(dir.path.string());
  CommandBlock b = block_with("codex");
  ASSERT_TRUE(t.on_block_start(b, SessionId::new_v4(), std::nullopt));
  // Taken before the finish, so it is a lower bound for the end time the tracker has to fill in
  // from the clock. The missing exit code is not made up: it stays empty.
  std::int64_t before = now_ms();
  auto fin = t.on_block_finish(b);
  ASSERT_TRUE(fin);
  ASSERT_TRUE(fin->ended_at_ms);
  EXPECT_GE(*fin->ended_at_ms, before);
  EXPECT_FALSE(fin->exit_code);
}

TEST(AgentTracker, AnotherAgentBlockReplacesTheRunAndItsFile) {
  TempDir dir;
  AgentTracker t(dir.path.string());
  SessionId sid = SessionId::new_v4();
  CommandBlock first = block_with("aider");
  CommandBlock second = block_with("cursor-agent");
  auto r1 = t.on_block_start(first, sid, std::nullopt);
  write(t, "one");
  // Starts while the first run is still open. The tracker holds one run at a time, so from here on
  // output goes to the second file.
  auto r2 = t.on_block_start(second, sid, std::string("main"));
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r2->branch, "main");
  write(t, "two");
  EXPECT_FALSE(t.on_block_finish(first));  // the replaced run is gone for good
  EXPECT_TRUE(t.on_block_finish(second));
  EXPECT_EQ(read_file(r1->transcript_path), "one");
  EXPECT_EQ(read_file(r2->transcript_path), "two");
}

TEST(AgentTracker, UnwritableTranscriptFolderStillGivesTheRun) {
  TempDir dir;
  // A regular file where the folder should be: neither the folder nor the file can be made.
  std::ofstream(dir.path / "blocker") << "x";
  // A path below a regular file fails for every user, root included, which a folder without write
  // permission would not.
  AgentTracker t((dir.path / "blocker" / "transcripts").string());
  CommandBlock b = block_with("claude");
  auto run = t.on_block_start(b, SessionId::new_v4(), std::nullopt);
  ASSERT_TRUE(run);
  EXPECT_FALSE(t.has_transcript_file());
  // The run still names the path it would have used, so a path in a run is no proof that the file
  // exists.
  EXPECT_EQ(run->transcript_path, (dir.path / "blocker" / "transcripts" / (run->id.to_string() + ".log")).string());
  write(t, "lost");
  EXPECT_TRUE(t.on_block_finish(b));
}

TEST(AgentTracker, TranscriptIsCloseOnExecAndClosedByTheTracker) {
  TempDir dir;
  // Held by pointer so the test can destroy the tracker midway and look at the descriptor
  // afterwards.
  auto t = std::make_unique<AgentTracker>(dir.path.string());
  ASSERT_TRUE(t->on_block_start(block_with("claude"), SessionId::new_v4(), std::nullopt));
  // The newest descriptor is the transcript's.
  int newest = -1;
  // Each entry is a link named after an open descriptor of this process. The scan opens one of its
  // own, which the ".log" test leaves out.
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    if (fs::read_symlink(e.path()).string().ends_with(".log")) newest = std::max(newest, fd);
  }
  ASSERT_GE(newest, 0);
  // Without this flag, a program started by exec would inherit the open transcript.
  EXPECT_TRUE(::fcntl(newest, F_GETFD) & FD_CLOEXEC);
  t.reset();  // a run still recorded when the pump goes: the file is closed with it
  // fcntl fails on a closed descriptor. Nothing may open a file between the reset and this check,
  // as the number could be handed out again.
  EXPECT_EQ(::fcntl(newest, F_GETFD), -1);
}

}  // namespace
