#pragma once

// Workspace files (Parts 6.101 to 6.104): the gate and the confinement, the file commands of
// the explorer and the editor, attachments, and the fuzzy file index.
//
// Every operation inside a workspace resolves its target to a canonical path and then opens
// it by walking the canonical, link-free components from a descriptor of the root with
// O_NOFOLLOW, and works relative to the descriptors it got (openat, fstatat, renameat): a link
// planted between the check and the open is met on the walk and answered with
// kPathEscapes, never followed.

#include <corvel/app/db.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::app::fs {

// Fixed texts (Parts 6.101 to 6.103).
inline constexpr std::string_view kWorkspaceNotFound = "Workspace was not found.";
inline constexpr std::string_view kWorkspaceNotConfirmed =
    "Workspace was not confirmed via the system folder picker; refusing fs access.";
inline constexpr std::string_view kRootRequired = "Workspace root is required.";
inline constexpr std::string_view kRootUnavailable = "Workspace root is unavailable: ";
inline constexpr std::string_view kRootNotDirectory = "Workspace root is not a directory.";
inline constexpr std::string_view kAbsoluteRefused = "Absolute paths are not allowed.";
inline constexpr std::string_view kParentRefused = "Parent paths are not allowed.";
inline constexpr std::string_view kPathUnavailable = "Path is unavailable: ";
inline constexpr std::string_view kPathEscapes = "Path escapes the workspace.";
inline constexpr std::string_view kNotADirectory = "Selected path is not a directory.";
inline constexpr std::string_view kReadDirFailed = "Failed to read directory: ";
inline constexpr std::string_view kNotAFile = "Selected path is not a file.";
inline constexpr std::string_view kTooLargeToEdit = "File is too large to edit in Osmira.";
inline constexpr std::string_view kReadFileFailed = "Failed to read file: ";
inline constexpr std::string_view kBinaryRefused = "Binary files cannot be opened in the editor.";
inline constexpr std::string_view kNotUtf8 = "Only UTF-8 text files can be opened in the editor.";
inline constexpr std::string_view kTooLargeToSave = "File is too large to save in Osmira.";
inline constexpr std::string_view kConflict = "File changed on disk. Reload before saving.";
inline constexpr std::string_view kNotRegular = "Not a regular file.";
inline constexpr std::string_view kTooLargeToAttach = "File is too large to attach.";
inline constexpr std::string_view kAttachmentTooLarge = "Attachment is too large.";
inline constexpr std::string_view kRevealNeedsAbsolute = "Only an absolute path can be revealed.";

// Limits (a value equal to the limit passes).
inline constexpr std::uint64_t kTextLimit = 5'242'880;         // read and write, 5 MiB
inline constexpr std::uint64_t kBytesLimit = 20'971'520;       // fs_read_bytes, 20 MiB
inline constexpr std::uint64_t kAttachmentLimit = 20'971'520;  // fs_save_attachment, 20 MiB
inline constexpr std::uint64_t kFuzzyFileLimit = 2'097'152;    // fs_fuzzy_index, 2 MiB

// The places no workspace may be (compared for equality; their sub-folders pass).
inline constexpr std::string_view kProtectedPaths[] = {"/",       "/etc",     "/usr",         "/var",
                                                       "/System", "/private", "/Applications"};

// ---- Records (JSON keys in field order) --------------------------------------------------

struct DirEntry {
  std::string path;  // relative to the root, "/"-joined, lossy UTF-8
  std::string name;
  bool is_dir = false;
  std::optional<std::uint64_t> size;  // regular files only
  std::optional<std::uint64_t> modified_at;

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct TextFile {
  std::string path;
  std::string content;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_at;
};

struct FileStamp {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_at;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct FuzzyEntry {
  std::string path;
  std::string name;
  bool is_dir = false;

  friend bool operator==(const FuzzyEntry&, const FuzzyEntry&) = default;
};

// Compact JSON text of each record (and of a list of them), keys in field order.
void append_json(std::string& out, const DirEntry& e);
void append_json(std::string& out, const TextFile& f);
void append_json(std::string& out, const FileStamp& s);
void append_json(std::string& out, const FuzzyEntry& e);
template <typename T>
std::string json_text_of(const T& v) {
  std::string out;
  append_json(out, v);
  return out;
}
template <typename T>
std::string json_text_of(const std::vector<T>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    append_json(out, list[i]);
  }
  out.push_back(']');
  return out;
}

// ---- the gate and the confinement --------------------------------------------

// The vetted canonical folder of a confirmed workspace. On Linux the protected places are
// kProtectedPaths, ~/Library (HOME unchanged) and, as its counterpart, the application data
// folder's parent ($XDG_DATA_HOME, else ~/.local/share) at or below.
std::expected<std::filesystem::path, std::string> workspace_root(Db& db, std::string_view workspace_id);

// The canonical target of `relative` inside `root` (a path returned by workspace_root). A
// blank text is the root itself; otherwise the text is used as given, untrimmed.
std::expected<std::filesystem::path, std::string> resolve_in_workspace(const std::filesystem::path& root,
                                                                       std::string_view relative);

// ---- the file commands -------------------------------------------------------

std::expected<std::vector<DirEntry>, std::string> fs_list_dir(Db& db, std::string_view workspace_id,
                                                              std::string_view relative_path);
std::expected<TextFile, std::string> fs_read_text_file(Db& db, std::string_view workspace_id,
                                                       std::string_view relative_path);
std::expected<FileStamp, std::string> fs_write_text_file(Db& db, std::string_view workspace_id,
                                                         std::string_view relative_path, std::string_view content,
                                                         std::optional<std::uint64_t> expected_size,
                                                         std::optional<std::uint64_t> expected_modified_at);
// Saves text as a new file, for an open file that was deleted on disk: only where nothing
// has that name (else kConflict, since something took the place meanwhile), in a folder that
// still exists inside the workspace. Never replaces anything.
std::expected<FileStamp, std::string> fs_create_text_file(Db& db, std::string_view workspace_id,
                                                          std::string_view relative_path, std::string_view content);
std::expected<std::vector<std::uint8_t>, std::string> fs_read_bytes(std::string_view path);
bool fs_path_exists(std::string_view path);
// Opens the folder that contains `path` with `xdg-open` found on PATH, without waiting for
// it. Only an absolute path to something that exists is taken: the opener also starts
// programs and opens addresses, and the page's text is neither.
std::expected<void, std::string> fs_reveal_in_finder(std::string_view path);
// The one argument fs_reveal_in_finder hands to xdg-open: the canonical folder that holds
// `path` ("/" for "/" itself), or why there is none.
std::expected<std::string, std::string> reveal_target(std::string_view path);

// The stable sort of a listing: folders first, then the full lower-cased name, byte order.
void sort_dir_entries(std::vector<DirEntry>& entries);

// Whole milliseconds since the epoch; none before it.
std::optional<std::uint64_t> millis_since_epoch(std::int64_t sec, std::int64_t nsec);

// ---- attachments -------------------------------------------------------------

// Reply: the saved file's absolute path as text.
std::expected<std::string, std::string> fs_save_attachment(Db& db, std::string_view workspace_id,
                                                           const std::vector<std::uint8_t>& bytes,
                                                           std::string_view ext);
// Makes sure root/.gitignore lists ".corvel/". A .gitignore that is a symbolic link, not a
// regular file, or not UTF-8 text is left as it is.
std::expected<void, std::string> ensure_gitignore_entry(const std::filesystem::path& root);
// ".PNG" -> "png", "svg+xml" -> "svgxml", "" -> "bin".
std::string normalise_extension(std::string_view ext);

// ---- the fuzzy file index ----------------------------------------------------

std::vector<FuzzyEntry> fs_fuzzy_index(std::string_view root, std::uint64_t max);
// The same walk written straight into the reply's JSON text (json_text_of the list above),
// without a record per entry on the way.
std::string fs_fuzzy_index_json(std::string_view root, std::uint64_t max);
// True for a directory name the index neither lists nor enters.
bool is_pruned_dir_name(std::string_view name);

}  // namespace corvel::app::fs
