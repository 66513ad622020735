#pragma once

// One file per terminal pane holding the page's serialised scrollback, in the folder
// "scrollback" of the application data folder.

#include <corvel/app/app_state.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::app {

inline constexpr std::size_t kScrollbackTailLimit = 262'144;
inline constexpr std::size_t kMaxPaneIdLen = 128;
inline constexpr std::string_view kInvalidPaneId = "Invalid pane id.";

// 1 to 128 bytes of ASCII letters, digits, '-' and '_'.
bool is_valid_pane_id(std::string_view id);

// The last `limit` bytes of `text`, moved forward to the next character start so that the
// kept bytes never begin inside a UTF-8 sequence.
std::string_view utf8_tail(std::string_view text, std::size_t limit = kScrollbackTailLimit);

std::expected<std::filesystem::path, std::string> scrollback_dir(const AppHandle& app);
std::expected<std::filesystem::path, std::string> scrollback_file(const AppHandle& app, std::string_view pane_id);

// Replaces the pane's file atomically (temporary file beside it, sync, rename); a failed
// save leaves the previous file as it was. Files are private to the user (0600).
std::expected<void, std::string> scrollback_save(const AppHandle& app, std::string_view pane_id,
                                                 std::string_view payload);
// The stored text, or none. A file that is not valid UTF-8 is removed and reads as none.
std::expected<std::optional<std::string>, std::string> scrollback_load(const AppHandle& app, std::string_view pane_id);
std::expected<void, std::string> scrollback_delete(const AppHandle& app, std::string_view pane_id);

}  // namespace corvel::app
