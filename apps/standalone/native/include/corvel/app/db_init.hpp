#pragma once

// Start-up of the database: open the file in the application data folder, import the
// workspaces of the older application's database, register the handle.

#include <corvel/app/app_state.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace corvel::app {

inline constexpr const char* kDbFileName = "corvel.db";
inline constexpr const char* kLegacyIdentifier = "com.tarvo.corvel";
inline constexpr const char* kDbInitFailedPrefix = "[corvel] db init failed: ";

// The candidates that exist (following links) and whose folder is not the data folder.
std::vector<std::filesystem::path> legacy_db_candidates(const std::vector<std::filesystem::path>& candidates,
                                                        const std::filesystem::path& app_data_dir);

// Copies the workspaces of one legacy file into `db`. A path already known keeps its name and
// takes the later of the two opening times; a new path keeps its legacy id and name. Files
// and rows that cannot be read are skipped silently. Returns the number of rows applied.
std::size_t import_legacy_workspaces(Db& db, const std::filesystem::path& legacy_file);

namespace db {

// Opens the database and registers it in `state`; the error is the one text to report.
// After a failure the commands that need the database open it again (DbSlot::need).
std::expected<void, std::string> init(AppState& state);

}  // namespace db

// The setup step's database part: db::init, with its failure reported as one line on
// standard error. Start-up goes on either way.
void app_setup_db(AppState& state);

}  // namespace corvel::app
