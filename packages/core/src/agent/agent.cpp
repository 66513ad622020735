/*
 * Recognises agent programs by the first word of a command and records the output of one run at a
 * time in a file named after the run's id. `on_block_start` opens the file and makes the run
 * current, `write_bytes` appends to it, and `on_block_finish` for the same block closes it and
 * hands the run back with its end time and exit code. The tracker owns the descriptor, with -1
 * standing for none.
 */
#include <corvel/base/paths.hpp>
#include <corvel/base/util.hpp>
#include <corvel/core/agent.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

namespace corvel::core {

namespace agent_kind {

// Only the last path segment of the first word counts: "/usr/local/bin/claude --help" gives
// Claude, while "FOO=1 claude" gives Other because its first word is the assignment.
AgentKind detect_from_command(std::string_view command) {
  // First non-empty piece between Unicode White_Space characters.
  std::size_t begin = std::string_view::npos, end = command.size();
  for (std::size_t i = 0; i < command.size();) {
    char32_t c = 0;
    std::size_t bad = 0;
    std::size_t n = decode_utf8_at(command, i, c, bad);
    bool space = n != 0 && is_unicode_whitespace(c);
    // A sequence that does not decode counts as part of the word and is stepped over by `bad`
    // bytes.
    std::size_t len = n != 0 ? n : bad;
    if (begin == std::string_view::npos) {
      if (!space) begin = i;
    } else if (space) {
      end = i;
      break;
    }
    i += len;
  }
  if (begin == std::string_view::npos) return AgentKind::Shell;
  std::string_view word = command.substr(begin, end - begin);
  word = path_last_segment(word);
  if (word.empty()) return AgentKind::Shell;
  if (word == "claude") return AgentKind::Claude;
  if (word == "codex") return AgentKind::Codex;
  if (word == "aider") return AgentKind::Aider;
  if (word == "cursor-agent") return AgentKind::CursorAgent;
  return AgentKind::Other;
}

}  // namespace agent_kind

std::string transcript_file_name(const Uuid& run_id) {
  return run_id.to_string() + ".log";
}

AgentTracker::AgentTracker(std::string transcript_dir) : transcript_dir_(std::move(transcript_dir)) {}

AgentTracker::~AgentTracker() {
  close_file();
}

AgentTracker::AgentTracker(AgentTracker&& o) noexcept
    : current_run_(std::move(o.current_run_)),
      fd_(o.fd_),
      tracked_block_(o.tracked_block_),
      transcript_dir_(std::move(o.transcript_dir_)) {
  // Without this both objects would close the same number, the second time perhaps after it was
  // reused for another file.
  o.fd_ = -1;
}

AgentTracker& AgentTracker::operator=(AgentTracker&& o) noexcept {
  if (this != &o) {
    close_file();
    current_run_ = std::move(o.current_run_);
    fd_ = o.fd_;
    o.fd_ = -1;
    tracked_block_ = o.tracked_block_;
    transcript_dir_ = std::move(o.transcript_dir_);
  }
  return *this;
}

void AgentTracker::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<AgentRun> AgentTracker::on_block_start(const CommandBlock& block, const SessionId& session_id,
                                                     std::optional<std::string> branch) {
  AgentKind kind = agent_kind::detect_from_command(block.command);
  if (kind == AgentKind::Shell || kind == AgentKind::Other) return std::nullopt;
  // A repeated start for the block being tracked must not replace its transcript with a second
  // file.
  if (tracked_block_ == block.id) return std::nullopt;

  // A folder or file we cannot make costs the transcript, never the run.
  std::error_code ec;
  std::filesystem::create_directories(transcript_dir_, ec);

  Uuid run_id = Uuid::new_v4();
  std::string path = (std::filesystem::path(transcript_dir_) / transcript_file_name(run_id)).string();
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);

  AgentRun run;
  run.id = run_id;
  run.session_id = session_id;
  run.block_id = block.id;
  run.kind = kind;
  run.command = block.command;
  run.cwd = block.cwd;
  run.branch = std::move(branch);
  run.started_at_ms = block.started_at_ms;
  run.transcript_path = std::move(path);

  // A start for another block takes over here: the earlier file is closed before its descriptor is
  // overwritten.
  close_file();
  current_run_ = run;
  fd_ = fd;
  tracked_block_ = block.id;
  return run;
}

// A write may take fewer bytes than asked, so the loop goes on from `off`. An interrupted write is
// retried; another failure drops the rest of this chunk, but the file stays open for the next one.
void AgentTracker::write_bytes(std::span<const std::uint8_t> chunk) {
  if (!current_run_ || fd_ < 0 || chunk.empty()) return;
  std::size_t off = 0;
  while (off < chunk.size()) {
    std::size_t piece = std::min<std::size_t>(chunk.size() - off, INT_MAX);
    ssize_t n = ::write(fd_, chunk.data() + off, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::optional<AgentRun> AgentTracker::on_block_finish(const CommandBlock& block) {
  // An empty `tracked_block_` also compares unequal, so a finish without a start ends here.
  if (tracked_block_ != block.id) return std::nullopt;
  std::optional<AgentRun> run = std::move(current_run_);
  current_run_.reset();
  tracked_block_.reset();
  close_file();
  if (!run) return std::nullopt;
  run->ended_at_ms = block.ended_at_ms ? *block.ended_at_ms : now_ms();
  run->exit_code = block.exit_code;
  return run;
}

}  // namespace corvel::core
