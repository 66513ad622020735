#pragma once

#include <corvel/app/agent_runs.hpp>
#include <corvel/app/workspaces.hpp>

#include "sqlite_util.hpp"

namespace corvel::app {

// Columns 0..3 as id, path, name, last_opened_at.
std::expected<WorkspaceRow, DbError> workspace_from_row(const sql::Stmt& row);
// Columns 0..10 in AgentRunRow field order.
std::expected<AgentRunRow, DbError> agent_run_from_row(const sql::Stmt& row);

}  // namespace corvel::app
