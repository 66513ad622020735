#pragma once

// The application data folder of an identifier. Every component (database, scrollback,
// daemon socket folder, terminal plugin) resolves it through this one function so that
// they can never disagree about where the user's data lives.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvel::core {

// `$XDG_DATA_HOME/<identifier>` when XDG_DATA_HOME is an absolute path, else
// `$HOME/.local/share/<identifier>` (HOME, or the password database's home folder when HOME
// is unset or empty). Only resolves; nothing is created.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

// Creates `dir` and every missing ancestor with mode 0700 (before the umask); folders that
// already exist keep their mode. Returns the first failure, or an empty error code.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// The segments of a '/'-separated path in order, empty ones kept: "/a//b/" gives "", "a", "",
// "b", "" and "" gives one empty segment. What an empty, "." or ".." segment means is left to
// the caller; the views point into `path`.
std::vector<std::string_view> path_segments(std::string_view path);

// A path's components without the empty and "." ones ("a//./b/" and "a/b" alike); ".." stays,
// for the caller to refuse or resolve.
struct PathComponents {
  bool absolute = false;
  std::vector<std::string_view> parts;
};
PathComponents path_components(std::string_view path);

// What follows the last '/' (all of `path` when it holds none; empty when it ends in '/').
std::string_view path_last_segment(std::string_view path);

}  // namespace corvel::core
