#pragma once

// Text helpers that several Parts share, each defined once: the full Unicode lower-case
// mapping, the component-wise path prefix test and the lossy text of a path.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvel::app {

// The full Unicode lower-case mapping of UTF-8 text (what Rust's str::to_lowercase gives):
// utf8proc's simple mapping per character, plus the two cases it lacks: U+0130 becomes
// "i" followed by U+0307, and a capital sigma at the end of a word (preceded by a cased
// letter, not followed by one, case-ignorable characters skipped on both sides) becomes
// U+03C2. Bytes that are not valid UTF-8 are kept as they are.
std::string lower_full(std::string_view text);

// True when `path` starts with `prefix` component by component ("/a/bc" does not start with
// "/a/b"). Repeated separators, a trailing separator and "." components are not components;
// an absolute path never starts with a relative prefix or the other way round.
bool path_starts_with(std::string_view path, std::string_view prefix);
inline bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  return path_starts_with(std::string_view(path.native()), std::string_view(prefix.native()));
}

// The text of a path for JSON and messages: UTF-8 with each invalid sequence replaced by
// U+FFFD (core::utf8_lossy over the path's bytes).
std::string path_text(const std::filesystem::path& path);
std::string path_text(std::string_view path_bytes);

}  // namespace corvel::app
