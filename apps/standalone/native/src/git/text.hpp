#pragma once

// Text helpers shared by the git operations: git's bytes become UTF-8 text (invalid
// sequences replaced), optionally trimmed of Unicode white space.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::app::git {

std::string lossy(std::string_view bytes);
std::string trimmed(std::string_view bytes);
std::string join(const std::vector<std::string>& args);
std::vector<std::string_view> split_ws(std::string_view text);
// A whole file of a repository's own (.git, HEAD); none when it cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& p);
// The canonical form of `p`, or `p` itself when it cannot be resolved.
std::filesystem::path canonical_or_self(const std::filesystem::path& p);
// A status query that follows links succeeds.
bool exists(const std::filesystem::path& p);
bool is_dir(const std::filesystem::path& p);

}  // namespace corvel::app::git
