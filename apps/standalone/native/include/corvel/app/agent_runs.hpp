#pragma once

// Agent runs and their attachments. One statement per operation, under the Db lock.

#include <corvel/app/db.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::app {

struct AgentRunRow {
  std::string id;
  std::string session_id;
  std::string block_id;
  std::string kind;
  std::string command;
  std::string cwd;
  std::optional<std::string> branch;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  std::optional<std::int32_t> exit_code;
  std::string transcript_path;

  friend bool operator==(const AgentRunRow&, const AgentRunRow&) = default;
};

nlohmann::ordered_json to_json(const AgentRunRow& row);

// The record as a command argument: an object with the eleven keys in any order (branch,
// ended_at and exit_code may be missing or null), or an array of the eleven values in field
// order. The error is the reader's detail ("missing field `id`", ...).
std::expected<AgentRunRow, std::string> agent_run_from_json(const nlohmann::json& v);

std::expected<void, std::string> agent_run_insert(Db& db, const AgentRunRow& run);
std::expected<void, std::string> agent_run_finish(Db& db, std::string_view id, std::int64_t ended_at,
                                                  std::optional<std::int32_t> exit_code);
// Newest first; a negative limit means no limit.
std::expected<std::vector<AgentRunRow>, std::string> agent_runs_for_workspace(Db& db, std::string_view workspace_id,
                                                                              std::int64_t limit);
std::expected<void, std::string> attachment_insert(Db& db, std::string_view agent_run_id, std::string_view path,
                                                   std::string_view kind);

}  // namespace corvel::app
