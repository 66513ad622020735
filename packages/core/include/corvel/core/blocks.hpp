#pragma once

// Command blocks from the shell's own reports of its prompt cycle: OSC 133 / 633 prompt marks,
// OSC 633 command lines and working directories, OSC 7 file URLs. One block per prompt.

#include <corvel/core/records.hpp>
#include <corvel/core/term_op.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::core {

struct BlockEvent {
  enum class Kind : std::uint8_t { Started = 0, CommandSet = 1, Finished = 2 };
  Kind kind;
  CommandBlock block;  // a copy of the block at that moment

  friend bool operator==(const BlockEvent&, const BlockEvent&) = default;
};

class BlockDetector {
 public:
  // `cwd` is taken verbatim: the detector reports what the shell says, not what the file
  // system resolves.
  BlockDetector(SessionId session_id, std::string cwd);

  // Whether `on_op` can act on the operation at all (OSC 7, 133 or 633). The pump uses it to
  // take the lock only where it matters.
  static bool wants(const TermOp& op);

  // `row` is the cursor's absolute line after the grid applied `op`. Events come in the order
  // they happened; for every operation that `wants` refuses the list is empty (no allocation).
  std::vector<BlockEvent> on_op(const TermOp& op, std::uint64_t row);

  // The application's own working-directory change; also moves the open block.
  void set_cwd(std::string cwd);

  const std::optional<CommandBlock>& open_block() const { return open_block_; }
  const std::string& cwd() const { return cwd_; }
  const SessionId& session_id() const { return session_id_; }

 private:
  void on_osc7(const std::vector<std::string>& params);
  void on_mark(std::uint16_t number, const std::vector<std::string>& params, std::uint64_t row,
               std::vector<BlockEvent>& out);
  void finish(std::uint64_t row, std::optional<std::int32_t> status, std::vector<BlockEvent>& out);
  void start(std::uint64_t row, std::vector<BlockEvent>& out);
  void move_cwd(std::string cwd);

  std::optional<CommandBlock> open_block_;
  std::string cwd_;
  SessionId session_id_;
};

// The detector as the session shares it between its pump and `Session::set_cwd`.
struct SharedBlockDetector {
  SharedBlockDetector(SessionId id, std::string cwd) : detector(id, std::move(cwd)) {}
  std::mutex mu;
  BlockDetector detector;
};

// An exit status as the shell reports it: Unicode White_Space trimmed, then an optional sign
// and decimal digits that fit 32 bits; anything else is no status.
std::optional<std::int32_t> parse_exit_status(std::string_view text);

// The path of an OSC 7 "file://host/path" report with its %XX escapes decoded and invalid
// UTF-8 replaced by U+FFFD; nullopt when it is not such a URL.
std::optional<std::string> file_url_path(std::string_view url);

}  // namespace corvel::core
