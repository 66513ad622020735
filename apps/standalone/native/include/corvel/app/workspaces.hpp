#pragma once

// Workspaces and key-value application state. Every operation holds the Db lock from its
// first statement to its last and opens no SQL transaction.

#include <corvel/app/db.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::app {

struct WorkspaceRow {
  std::string id;
  std::string path;
  std::string name;
  std::int64_t last_opened_at = 0;

  friend bool operator==(const WorkspaceRow&, const WorkspaceRow&) = default;
};

nlohmann::ordered_json to_json(const WorkspaceRow& row);

inline constexpr std::string_view kEmptyWorkspaceName = "Workspace name cannot be empty.";
inline constexpr std::string_view kWorkspaceNotFound = "Workspace not found.";

std::expected<std::optional<std::string>, std::string> app_state_get(Db& db, std::string_view key);
// Replaces the stored value only when `updated_at` is not older than the stored one; a write
// that loses is still a success.
std::expected<void, std::string> app_state_set(Db& db, std::string_view key, std::string_view value,
                                               std::int64_t updated_at);

std::expected<std::vector<WorkspaceRow>, std::string> workspaces_list(Db& db);
std::expected<WorkspaceRow, std::string> workspace_upsert(Db& db, std::string_view path, std::string_view name);
std::expected<WorkspaceRow, std::string> workspace_upsert_from_dialog(Db& db, std::string_view path,
                                                                      std::string_view name);
std::expected<void, std::string> workspace_touch(Db& db, std::string_view id);
std::expected<WorkspaceRow, std::string> workspace_rename(Db& db, std::string_view id, std::string_view name);
std::expected<void, std::string> workspace_delete(Db& db, std::string_view id);

// A fresh random version-4 id for a new row. Throws when the entropy source fails, before
// anything is written; the database commands turn that into their failure reply.
std::string new_row_id();

// Replaces the entropy source behind new_row_id (nullptr restores getrandom). It exists so
// that a failing source can be provoked in tests.
using EntropySource = bool (*)(std::span<std::uint8_t> out);
void set_entropy_source(EntropySource source);

}  // namespace corvel::app
