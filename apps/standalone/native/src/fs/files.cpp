// The file commands of the explorer and the editor, and the path utilities.
#include <corvel/app/fs.hpp>

#include <corvel/app/proc.hpp>
#include <corvel/app/text.hpp>
#include <corvel/base/util.hpp>
#include <corvel/base/uuid.hpp>
#include <corvel/core/json.hpp>

#include "fs/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace corvel::app::fs {
namespace {

using detail::Fd;
using detail::sys_error;
namespace stdfs = std::filesystem;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}
std::unexpected<std::string> fail(std::string_view prefix, int err) {
  return std::unexpected(std::string(prefix) + sys_error(err));
}
std::unexpected<std::string> fail_sys(int err) {
  return std::unexpected(sys_error(err));
}

// Appends at the end of `out` and leaves what it already holds, as the JSON writers below need.
void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  // The largest 64-bit value has 20 digits, so the 24 bytes are enough and the error code can be
  // dropped.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, static_cast<std::size_t>(end - buf));
}
// A missing value is written as null, so the key before it always has a value after it.
void append_opt_u64(std::string& out, const std::optional<std::uint64_t>& v) {
  if (v)
    append_u64(out, *v);
  else
    out += "null";
}

// Empty for a file dated before 1970; the JSON then shows null, and a write that expects a time is
// refused as a conflict.
std::optional<std::uint64_t> mtime_of(const struct stat& st) {
  return millis_since_epoch(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// System calls take C strings, which end at the first NUL: "a\0b" would reach them as "a". In a
// file's content a NUL is what marks it as binary.
bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// An empty folder stands for the workspace root, so its entries come out as "a.txt" and not as
// "/a.txt".
std::string join_rel(const std::string& folder_rel, const std::string& name) {
  return folder_rel.empty() ? name : folder_rel + "/" + name;
}

// The status of the located target without following a link; a link (planted after the
// canonicalisation) escapes.
std::expected<struct stat, std::string> status_of(const detail::Located& at) {
  struct stat st;
  // Below the root the last name is not followed, so a link shows up as a link and is refused two
  // lines down.
  int flags = at.is_root ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, flags) != 0) return fail_sys(errno);
  if (S_ISLNK(st.st_mode)) return fail(kPathEscapes);
  return st;
}

// Opens the located target with O_NOFOLLOW (O_NONBLOCK too, so that a FIFO never hangs).
std::expected<Fd, int> open_at(const detail::Located& at, int flags) {
  // The plain errno goes back to the caller, since the callers give ELOOP (the last name is a
  // link) a message of its own.
  int fd = ::openat(at.dir.get(), at.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

}  // namespace

// Whole milliseconds, the rest cut off: 2 s and 345'678'901 ns give 2345. `nsec` is expected to
// lie within one second, from 0 to 999'999'999.
std::optional<std::uint64_t> millis_since_epoch(std::int64_t sec, std::int64_t nsec) {
  if (sec < 0) return std::nullopt;
  auto s = static_cast<std::uint64_t>(sec);
  // The bound leaves room for the 999 ms that the nanoseconds can add, so neither the product nor
  // the sum wraps around.
  if (s > (UINT64_MAX - 999) / 1000) return std::nullopt;
  return s * 1000 + static_cast<std::uint64_t>(nsec) / 1'000'000;
}

// Writes one object and no separator; the commas of a list are up to the caller. An unknown size
// or time appears as null, the key is never left out.
void append_json(std::string& out, const DirEntry& e) {
  out += "{\"path\":";
  core::append_json_string(out, e.path);
  out += ",\"name\":";
  core::append_json_string(out, e.name);
  out += e.is_dir ? ",\"is_dir\":true,\"size\":" : ",\"is_dir\":false,\"size\":";
  append_opt_u64(out, e.size);
  out += ",\"modified_at\":";
  append_opt_u64(out, e.modified_at);
  out.push_back('}');
}

void append_json(std::string& out, const TextFile& f) {
  out += "{\"path\":";
  core::append_json_string(out, f.path);
  out += ",\"content\":";
  core::append_json_string(out, f.content);
  out += ",\"size\":";
  append_u64(out, f.size);
  out += ",\"modified_at\":";
  append_opt_u64(out, f.modified_at);
  out.push_back('}');
}

// The same fields as a TextFile without its content. Both carry the size and time that the next
// fs_write_text_file can be given as its expected values.
void append_json(std::string& out, const FileStamp& s) {
  out += "{\"path\":";
  core::append_json_string(out, s.path);
  out += ",\"size\":";
  append_u64(out, s.size);
  out += ",\"modified_at\":";
  append_opt_u64(out, s.modified_at);
  out.push_back('}');
}

// Folders first, then by lowercased name: "b.txt", "A.txt", "src" become "src", "A.txt", "b.txt".
// Each name is lowercased once up front, not at each comparison, and the index leads back from the
// sorted key to its entry.
void sort_dir_entries(std::vector<DirEntry>& entries) {
  struct Keyed {
    std::string key;
    std::size_t index;
    bool is_dir;
  };
  std::vector<Keyed> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.push_back({lower_full(entries[i].name), i, entries[i].is_dir});
  // Stable, so that names which differ only in case, such as "README" and "readme", keep the order
  // they came in.
  std::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.key < b.key;  // byte order; a prefix first
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(entries.size());
  // Each index occurs once among the keys, so no entry is moved from twice. The emptied vector is
  // replaced right after.
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.index]));
  entries = std::move(sorted);
}

// Lists one level only. Links are listed as entries that are not folders and are never followed,
// so nothing outside the folder is described.
std::expected<std::vector<DirEntry>, std::string> fs_list_dir(Db& db, std::string_view workspace_id,
                                                              std::string_view relative_path) {
  auto root = workspace_root(db, workspace_id);
  if (!root) return std::unexpected(root.error());
  auto folder = resolve_in_workspace(*root, relative_path);
  if (!folder) return std::unexpected(folder.error());
  auto at = detail::locate(*root, *folder);
  if (!at) return std::unexpected(at.error());
  {
    struct stat st;
    // Asked before the open so that a link and a plain file get different messages: an open with
    // both O_DIRECTORY and O_NOFOLLOW can answer ENOTDIR for either. A target that has vanished
    // counts as not a directory.
    if (!at->is_root) {
      if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(kNotADirectory);
      if (S_ISLNK(st.st_mode)) return fail(kPathEscapes);
      if (!S_ISDIR(st.st_mode)) return fail(kNotADirectory);
    }
  }
  auto fd = open_at(*at, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    // The entry may have been swapped since the check above, so the open's own errors are sorted
    // once more.
    if (fd.error() == ELOOP) return fail(kPathEscapes);
    if (fd.error() == ENOTDIR) return fail(kNotADirectory);
    return fail(kReadDirFailed, fd.error());
  }
  // On success the stream owns the descriptor and closedir closes it, hence the release below. On
  // failure `fd` still owns it and closes it on return.
  DIR* dir = ::fdopendir(fd->get());
  if (!dir) return fail(kReadDirFailed, errno);
  fd->release();
  const int dfd = ::dirfd(dir);
  const std::string folder_rel = detail::relative_text(*root, *folder);
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // must be cleared before each call, as the calls further down the loop may have set it.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      int err = errno;
      // A listing cut short by an error is dropped whole, so the caller never takes a partial
      // folder for a complete one.
      if (err != 0) {
        ::closedir(dir);
        return fail_sys(err);
      }
      break;
    }
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    struct stat st;
    // Looked up relative to the open folder, so a rename of that folder during the loop does no
    // harm. An entry whose status cannot be had is still listed, as a non-folder without size or
    // time.
    bool have = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    bool is_dir = have && S_ISDIR(st.st_mode);
    // Only folders of these names are hidden; a plain file called ".git", as a linked git worktree
    // has, is listed.
    if (is_dir && (raw == ".corvel" || raw == ".git")) continue;
    DirEntry d;
    d.name = path_text(raw);
    d.path = join_rel(folder_rel, d.name);
    d.is_dir = is_dir;
    // Folders, links and devices keep an empty size, as their st_size is not a length of content.
    if (have && S_ISREG(st.st_mode)) d.size = static_cast<std::uint64_t>(st.st_size);
    if (have) d.modified_at = mtime_of(st);
    entries.push_back(std::move(d));
  }
  ::closedir(dir);
  sort_dir_entries(entries);
  return entries;
}

// The type and size are checked by name first, so that a device or an oversized file is not even
// opened, then again on the descriptor, and the limit a last time on the bytes read.
std::expected<TextFile, std::string> fs_read_text_file(Db& db, std::string_view workspace_id,
                                                       std::string_view relative_path) {
  auto root = workspace_root(db, workspace_id);
  if (!root) return std::unexpected(root.error());
  auto target = resolve_in_workspace(*root, relative_path);
  if (!target) return std::unexpected(target.error());
  auto at = detail::locate(*root, *target);
  if (!at) return std::unexpected(at.error());
  auto st0 = status_of(*at);
  if (!st0) return std::unexpected(st0.error());
  if (!S_ISREG(st0->st_mode)) return fail(kNotAFile);
  if (static_cast<std::uint64_t>(st0->st_size) > kTextLimit) return fail(kTooLargeToEdit);
  auto fd = open_at(*at, O_RDONLY);
  if (!fd) {
    if (fd.error() == ELOOP) return fail(kPathEscapes);
    return fail(kReadFileFailed, fd.error());
  }
  // The status of what was opened: the file may have been replaced since the first look.
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail_sys(errno);
  if (!S_ISREG(st.st_mode)) return fail(kNotAFile);
  if (static_cast<std::uint64_t>(st.st_size) > kTextLimit) return fail(kTooLargeToEdit);
  std::string content;
  if (int e = detail::read_bounded(fd->get(), kTextLimit, content, static_cast<std::uint64_t>(st.st_size)); e != 0)
    return fail(kReadFileFailed, e);
  if (content.size() > kTextLimit) return fail(kTooLargeToEdit);  // it grew while being read
  // NUL is valid UTF-8, so the check below would let it pass; it has to be looked for by itself.
  if (has_nul(content)) return fail(kBinaryRefused);
  if (!core::is_valid_utf8(content)) return fail(kNotUtf8);
  // Size and time come from the one fstat before the read. If a write changes either of them
  // meanwhile, the stamp no longer fits the file, and a save that expects it ends in kConflict.
  return TextFile{detail::relative_text(*root, *target), std::move(content), static_cast<std::uint64_t>(st.st_size),
                  mtime_of(st)};
}

// Replaces a file that exists and never creates one. Each expected value is compared only when
// given; with neither, the file is replaced whatever its state.
std::expected<FileStamp, std::string> fs_write_text_file(Db& db, std::string_view workspace_id,
                                                         std::string_view relative_path, std::string_view content,
                                                         std::optional<std::uint64_t> expected_size,
                                                         std::optional<std::uint64_t> expected_modified_at) {
  auto root = workspace_root(db, workspace_id);
  if (!root) return std::unexpected(root.error());
  if (content.size() > kTextLimit) return fail(kTooLargeToSave);
  auto target = resolve_in_workspace(*root, relative_path);
  if (!target) return std::unexpected(target.error());
  auto at = detail::locate(*root, *target);
  if (!at) return std::unexpected(at.error());
  if (at->is_root) return fail(kNotAFile);
  auto st = status_of(*at);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return fail(kNotAFile);
  if (expected_size && *expected_size != static_cast<std::uint64_t>(st->st_size)) return fail(kConflict);
  if (expected_modified_at) {
    auto now = mtime_of(*st);
    // A file whose time cannot be expressed matches no expected time, so it counts as changed.
    if (!now || *now != *expected_modified_at) return fail(kConflict);
  }

  const std::string& name = at->name;
  // "notes.md" is written through ".notes.md.<uuid>.corvel-tmp" in the same folder; the fresh UUID
  // keeps two saves of one file apart. A name that is not UTF-8 is replaced by "file" here, while
  // the target keeps its raw name.
  std::string tmp = "." + (core::is_valid_utf8(name) ? name : std::string("file")) + "." +
                    core::Uuid::new_v4().to_string() + ".corvel-tmp";
  // The replaced file's permission bits carry over: a 0600 .env stays 0600, a script keeps
  // its execute bit.
  if (int e = detail::write_via_temp(at->dir.get(), tmp, name, content, st->st_mode & 07777); e != 0)
    return fail_sys(e);
  struct stat after;
  // Taken anew, since the replacement has its own size and time; the status from before the write
  // would make the caller's next save a conflict.
  if (::fstatat(at->dir.get(), name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0) return fail_sys(errno);
  return FileStamp{detail::relative_text(*root, *target), static_cast<std::uint64_t>(after.st_size), mtime_of(after)};
}

// Creates a file that must not exist yet. Only the folder goes through resolve_in_workspace, which
// needs an existing path, so the last name is checked here by hand.
std::expected<FileStamp, std::string> fs_create_text_file(Db& db, std::string_view workspace_id,
                                                          std::string_view relative_path, std::string_view content) {
  auto root = workspace_root(db, workspace_id);
  if (!root) return std::unexpected(root.error());
  if (content.size() > kTextLimit) return fail(kTooLargeToSave);
  if (has_nul(relative_path)) return fail_sys(EINVAL);
  // The folder must resolve as any other path does; only the last name may be missing.
  const std::size_t slash = relative_path.rfind('/');
  // "a/b/c.txt" splits into "a/b" and "c.txt"; "c.txt" alone leaves an empty folder, which
  // resolves to the root.
  const std::string_view folder_rel =
      slash == std::string_view::npos ? std::string_view() : relative_path.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1));
  // "/x" splits into an empty folder and "x" and would land in the root, so the leading slash has
  // to be refused before the folder is resolved.
  if (relative_path.starts_with('/')) return fail(kAbsoluteRefused);
  if (name == "..") return fail(kParentRefused);
  // A trailing slash, as in "docs/", leaves an empty name and ends here too.
  if (core::trim_unicode_whitespace(name).empty() || name == ".") return fail(kNotAFile);
  auto folder = resolve_in_workspace(*root, folder_rel);
  if (!folder) return std::unexpected(folder.error());
  auto at = detail::locate(*root, *folder / name);
  if (!at) return std::unexpected(at.error());
  struct stat st;
  // Anything that bears the name is a conflict, a folder or a dangling link included, because the
  // link itself is looked at.
  if (::fstatat(at->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(kConflict);
  // Only ENOENT means that the name is free; any other error leaves that open and is reported.
  if (errno != ENOENT) return fail_sys(errno);

  const std::string tmp = "." + (core::is_valid_utf8(name) ? name : std::string("file")) + "." +
                          core::Uuid::new_v4().to_string() + ".corvel-tmp";
  // The check above gives an early answer, but a file can still appear after it. With replace off
  // that one is kept, and EEXIST becomes the same kConflict.
  if (int e = detail::write_via_temp(at->dir.get(), tmp, name, content, std::nullopt, /*replace=*/false); e != 0)
    return e == EEXIST ? fail(kConflict) : fail_sys(e);
  if (::fstatat(at->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_sys(errno);
  return FileStamp{detail::relative_text(*root, *folder / name), static_cast<std::uint64_t>(st.st_size), mtime_of(st)};
}

// The path is used as given, without a workspace. A link as the last name is refused rather than
// followed.
std::expected<std::vector<std::uint8_t>, std::string> fs_read_bytes(std::string_view path) {
  if (has_nul(path)) return fail_sys(EINVAL);
  std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return fail_sys(errno);
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
  if (static_cast<std::uint64_t>(st.st_size) > kBytesLimit) return fail(kTooLargeToAttach);
  // O_NONBLOCK keeps the open from waiting for a writer should a FIFO have taken the file's place
  // since the lstat.
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ELOOP ? fail(kNotRegular) : fail_sys(errno);
  if (::fstat(fd.get(), &st) != 0) return fail_sys(errno);
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
  std::string data;
  if (int e = detail::read_bounded(fd.get(), kBytesLimit, data, static_cast<std::uint64_t>(st.st_size)); e != 0)
    return fail_sys(e);
  // The file may have grown past the limit after its size was checked, so the bytes read decide.
  if (data.size() > kBytesLimit) return fail(kTooLargeToAttach);
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

// Links are followed, so a dangling one does not exist here. Any failure of stat gives false, also
// a folder on the way that may not be searched.
bool fs_path_exists(std::string_view path) {
  if (core::trim_unicode_whitespace(path).empty() || has_nul(path)) return false;
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

// Gives the canonical folder that holds the entry: "/tmp/a/x.txt/" loses its slash and yields
// "/tmp/a", with links in the folder part resolved.
std::expected<std::string, std::string> reveal_target(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail(kRevealNeedsAbsolute);
  if (has_nul(path)) return fail_sys(EINVAL);
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The folder is the one that holds the entry itself: a link is shown where it lies.
  std::size_t slash = p.rfind('/');
  std::string name = p.substr(slash + 1);
  // For an entry right below the root, such as "/etc", the cut would leave an empty text, so "/"
  // is set.
  std::string folder = slash == 0 ? "/" : p.substr(0, slash);
  struct stat st;
  // The entry itself must exist, but a link with a missing target still passes and can be shown.
  if (::lstat(p.c_str(), &st) != 0) return fail_sys(errno);
  // Cutting the text gives no parent for these: "/a/b/.." means "/a", not something inside "/a/b".
  // The whole path is resolved first and its last name cut off afterwards, which here gives "/".
  if (p == "/" || name == "." || name == "..") folder = p;
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return fail_sys(errno);
  std::string canonical(real);
  std::free(real);
  if (p == "/" || name == "." || name == "..") {
    auto cut = canonical.rfind('/');
    // The parent of "/" and of any folder right below it is "/".
    canonical = cut == 0 ? "/" : canonical.substr(0, cut);
  }
  return canonical;
}

// An error means that the folder could not be determined or the opener not started; what the
// opener does later is not reported.
std::expected<void, std::string> fs_reveal_in_finder(std::string_view path) {
  auto folder = reveal_target(path);
  if (!folder) return std::unexpected(folder.error());
  // Started and left to itself: the opener may take its time handing over to a file
  // manager, and the window does not wait on it.
  return proc::start_detached(proc::Command("xdg-open", {*folder}));
}

}  // namespace corvel::app::fs
