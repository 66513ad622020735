#pragma once

// The application data folder of an identifier. Every component (database, scrollback,
// daemon socket folder, terminal plugin) resolves it through this one function so that
// they can never disagree about where the user's data lives.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvel::core {

// `$XDG_DATA_HOME/<identifier>` when XDG_DATA_HOME is an absolute path, else
// `$HOME/.local/share/<identifier>` (HOME, or the password database's home folder when HOME
// is unset or empty). Only resolves; nothing is created.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

// Creates `dir` and every missing ancestor with mode 0700 (before the umask); folders that
// already exist keep their mode. Returns the first failure, or an empty error code.
std::error_code create_private_dirs(const std::filesystem::path& dir);

}  // namespace corvel::core
