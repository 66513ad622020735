// Attachments and the ".corvel/" line of the workspace's .gitignore.
#include <corvel/app/fs.hpp>

#include <corvel/app/text.hpp>
#include <corvel/base/util.hpp>
#include <corvel/base/uuid.hpp>

#include "fs/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace corvel::app::fs {
namespace {

using detail::Fd;
using detail::sys_error;
namespace stdfs = std::filesystem;

constexpr const char* kGitignore = ".gitignore";
// Larger ignore files are left as they are rather than read whole.
constexpr std::uint64_t kGitignoreReadLimit = 16u << 20;

std::unexpected<std::string> fail_sys(int err) {
  return std::unexpected(sys_error(err));
}

std::expected<Fd, std::string> open_root(const stdfs::path& root) {
  auto at = detail::locate(root, root);
  if (!at) return std::unexpected(at.error());
  return std::move(at->dir);
}

// Opens (creating when missing, mode 0777 before the umask) the folder `name` in `dir`, whose
// canonical path is `dir_path`. A link there is followed only when it leads to a folder inside
// the root, and then by the link-free walk from the root; one that leads outside escapes.
std::expected<Fd, std::string> ensure_dir(const stdfs::path& root, int root_fd, int dir, const stdfs::path& dir_path,
                                          const std::string& name, stdfs::path& out_path) {
  if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return fail_sys(errno);
  int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    out_path = dir_path / name;
    return Fd(fd);
  }
  int e = errno;
  struct stat st;
  if (e != ENOTDIR || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
    return fail_sys(e);
  stdfs::path link = dir_path / name;
  char* real = ::realpath(link.c_str(), nullptr);
  if (!real) return fail_sys(errno);
  stdfs::path target(real);
  std::free(real);
  if (!path_starts_with(target, root)) return std::unexpected(std::string(kPathEscapes));
  auto walked = detail::walk_dirs(root_fd, detail::components_below(root, target));
  if (!walked) {
    if (walked.error() == ELOOP) return std::unexpected(std::string(kPathEscapes));
    return fail_sys(walked.error());
  }
  out_path = target;
  return std::move(*walked);
}

std::expected<void, std::string> write_new(int dir, const std::string& tmp, const std::string& final_name,
                                           std::string_view data, std::optional<mode_t> mode) {
  if (int e = detail::write_via_temp(dir, tmp, final_name, data, mode); e != 0) return fail_sys(e);
  return {};
}

bool lists_corvel(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    std::string_view line = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // A "\r" before the "\n" is White_Space and goes with the trim.
    std::string_view t = core::trim_unicode_whitespace(line);
    if (t == ".corvel/" || t == ".corvel") return true;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return false;
}

std::expected<void, std::string> ensure_gitignore_in(int root_fd) {
  std::string old;
  std::optional<mode_t> mode;
  int fd = ::openat(root_fd, kGitignore, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A link (ELOOP) is left as it is, whatever it points to; so is anything unreadable.
    if (errno != ENOENT) return {};
  } else {
    Fd f(fd);
    struct stat st;
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (detail::read_bounded(f.get(), kGitignoreReadLimit, old, static_cast<std::uint64_t>(st.st_size)) != 0) return {};
    if (old.size() > kGitignoreReadLimit || !core::is_valid_utf8(old)) return {};
    mode = st.st_mode & 07777;
  }
  if (lists_corvel(old)) return {};
  std::string text = old;
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text += ".corvel/\n";
  // A fresh name each time, created exclusively: a planted ".gitignore.tmp" link is never
  // written through.
  std::string tmp = std::string(kGitignore) + "." + core::Uuid::new_v4().to_string() + ".tmp";
  return write_new(root_fd, tmp, kGitignore, text, mode);
}

}  // namespace

std::string normalise_extension(std::string_view ext) {
  std::size_t start = 0;
  while (start < ext.size() && ext[start] == '.') ++start;
  std::string lowered = lower_full(ext.substr(start));
  std::string out;
  for (char c : lowered)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  return out.empty() ? std::string("bin") : out;
}

std::expected<void, std::string> ensure_gitignore_entry(const stdfs::path& root) {
  auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(root_fd.error());
  return ensure_gitignore_in(root_fd->get());
}

std::expected<std::string, std::string> fs_save_attachment(Db& db, std::string_view workspace_id,
                                                           const std::vector<std::uint8_t>& bytes,
                                                           std::string_view ext) {
  if (bytes.size() > kAttachmentLimit) return std::unexpected(std::string(kAttachmentTooLarge));
  auto root = workspace_root(db, workspace_id);
  if (!root) return std::unexpected(root.error());
  auto root_fd = open_root(*root);
  if (!root_fd) return std::unexpected(root_fd.error());
  stdfs::path corvel_path, attachments_path;
  auto corvel = ensure_dir(*root, root_fd->get(), root_fd->get(), *root, ".corvel", corvel_path);
  if (!corvel) return std::unexpected(corvel.error());
  auto folder = ensure_dir(*root, root_fd->get(), corvel->get(), corvel_path, "attachments", attachments_path);
  if (!folder) return std::unexpected(folder.error());

  std::string file = core::Uuid::new_v4().to_string() + "." + normalise_extension(ext);
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto w = write_new(folder->get(), file + ".tmp", file, data, std::nullopt); !w) return std::unexpected(w.error());
  if (auto g = ensure_gitignore_in(root_fd->get()); !g) return std::unexpected(g.error());
  return path_text(*root / ".corvel" / "attachments" / file);
}

}  // namespace corvel::app::fs
