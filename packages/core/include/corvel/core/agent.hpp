#pragma once

// Agent runs: a known coding-agent program started as a command line becomes an `AgentRun`
// tied to its command block, with a transcript file of the raw terminal output of the run.

#include <corvel/core/records.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvel::core {

namespace agent_kind {
// From the first word of the command line, its last path component, compared exactly:
// "claude", "codex", "aider", "cursor-agent"; an empty word is `Shell`, anything else `Other`.
AgentKind detect_from_command(std::string_view command);
}  // namespace agent_kind

// The transcript file name of a run: "<run id>.log".
std::string transcript_file_name(const Uuid& run_id);

class AgentTracker {
 public:
  explicit AgentTracker(std::string transcript_dir);
  ~AgentTracker();
  AgentTracker(const AgentTracker&) = delete;
  AgentTracker& operator=(const AgentTracker&) = delete;
  AgentTracker(AgentTracker&& o) noexcept;
  AgentTracker& operator=(AgentTracker&& o) noexcept;

  // For a block whose command names an agent: starts its run (one per block) and opens the
  // transcript. A run still recorded for another block is replaced without a finish.
  std::optional<AgentRun> on_block_start(const CommandBlock& block, const SessionId& session_id,
                                         std::optional<std::string> branch);

  // Appends one output chunk to the transcript of the current run, if any. Write errors lose
  // the rest of that chunk only.
  void write_bytes(std::span<const std::uint8_t> chunk);

  // The finished run when `block` is the tracked one; the transcript is closed.
  std::optional<AgentRun> on_block_finish(const CommandBlock& block);

  const std::optional<AgentRun>& current_run() const { return current_run_; }
  bool has_transcript_file() const { return fd_ >= 0; }

 private:
  void close_file();

  std::optional<AgentRun> current_run_;
  int fd_ = -1;
  std::optional<Uuid> tracked_block_;
  std::string transcript_dir_;
};

}  // namespace corvel::core
