/*
 * Turns the current row of a stepped statement into a typed struct, reading columns by position.
 * The SELECT must therefore list its columns in the order used here. The first column that fails
 * to read ends the conversion, and its error is returned instead of a partly filled row.
 */
#include "row_readers.hpp"

#include <limits>

namespace corvel::app {

std::expected<AgentRunRow, DbError> agent_run_from_row(const sql::Stmt& s) {
  AgentRunRow r;
  // Position in this array is the column index, so reordering it changes which column fills which
  // field.
  std::string* texts[] = {&r.id, &r.session_id, &r.block_id, &r.kind, &r.command, &r.cwd};
  for (int i = 0; i < 6; ++i) {
    auto t = s.text(i);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  auto branch = s.opt_text(6);
  if (!branch) return std::unexpected(branch.error());
  r.branch = std::move(*branch);
  auto started = s.i64(7);
  if (!started) return std::unexpected(started.error());
  r.started_at = *started;
  auto ended = s.opt_i64(8);
  if (!ended) return std::unexpected(ended.error());
  r.ended_at = *ended;
  auto code = s.opt_i64(9);
  if (!code) return std::unexpected(code.error());
  // A NULL leaves exit_code as it was initialised. SQLite integers have 64 bits, so a value such
  // as 3000000000, above the limit of 2147483647, is reported as an error instead of being
  // narrowed to a different number.
  if (*code) {
    if (**code < std::numeric_limits<std::int32_t>::min() || **code > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(
          DbError{-1, "integer " + std::to_string(**code) + " out of range for i32 at index 9 (exit_code)"});
    }
    r.exit_code = static_cast<std::int32_t>(**code);
  }
  auto transcript = s.text(10);
  if (!transcript) return std::unexpected(transcript.error());
  r.transcript_path = std::move(*transcript);
  return r;
}

std::expected<WorkspaceRow, DbError> workspace_from_row(const sql::Stmt& s) {
  WorkspaceRow w;
  auto id = s.text(0);
  if (!id) return std::unexpected(id.error());
  auto path = s.text(1);
  if (!path) return std::unexpected(path.error());
  auto name = s.text(2);
  if (!name) return std::unexpected(name.error());
  auto at = s.i64(3);
  if (!at) return std::unexpected(at.error());
  return WorkspaceRow{std::move(*id), std::move(*path), std::move(*name), *at};
}

}  // namespace corvel::app
