#pragma once

// Which folders `db_workspace_upsert_from_dialog` may mark as confirmed. The confirmation
// mark is what lets the file commands read and write inside a workspace, so the page's word
// alone is not enough: the folder must be one this process's own folder picker returned,
// one that a clone or a new repository made in this run, or one the database already holds
// as confirmed. The picks and the made folders live in one process-wide registry (they are
// only good for this run).

#include <corvel/app/db.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvel::app {

// A folder the user chose in the folder picker. Its repository root (the nearest folder at
// or above it that holds ".git") counts as chosen too: opening a sub-folder of a repository
// adds the repository.
void note_picked_folder(const std::filesystem::path& folder);

// A folder that `git_clone_repo` or `git_create_private_repo` has just made.
void note_created_folder(const std::filesystem::path& folder);

// Whether `folder` (compared in its canonical form) was picked or made in this run.
bool folder_was_noted(const std::filesystem::path& folder);

// Empties the registry (for tests).
void forget_noted_folders();

// Succeeds when `path` may be stored as a confirmed workspace; paths are compared in their
// canonical form. Otherwise the error names the folder.
std::expected<void, std::string> check_dialog_folder(Db& db, std::string_view path);

inline constexpr std::string_view kFolderNotChosen =
    "Only a folder chosen in the folder picker, or made by clone or create, can be added as a workspace: ";

}  // namespace corvel::app
