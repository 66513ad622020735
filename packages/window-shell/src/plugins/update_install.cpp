#include <corvel/shell/update_install.hpp>

#include <corvel/shell/targz.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvel::shell::update {
namespace fs = std::filesystem;
namespace {

std::string errno_text() {
  return std::strerror(errno);
}

// Removes the private folder whatever happened; it only ever holds what we wrote.
struct Scratch {
  fs::path dir;
  ~Scratch() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

int exchange(const fs::path& a, const fs::path& b) {
  return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

void sync_dir(const fs::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

fs::path install_dir_of(const fs::path& executable) {
  return executable.parent_path();
}

std::expected<void, std::string> install_archive(const fs::path& install_dir, std::span<const std::uint8_t> archive,
                                                 const std::string& executable, InstallLimits limits) {
  struct stat st;
  if (stat(install_dir.c_str(), &st) != 0)
    return std::unexpected("the install folder " + install_dir.string() + " cannot be read: " + errno_text());
  if (!S_ISDIR(st.st_mode)) return std::unexpected("the install folder " + install_dir.string() + " is not a folder");
  if (access(install_dir.c_str(), W_OK) != 0)
    return std::unexpected("the install folder " + install_dir.string() + " cannot be written: " + errno_text());

  // Every entry is checked before anything is written.
  auto tar = targz::gunzip(archive, limits.max_unpacked);
  if (!tar) return std::unexpected(tar.error());
  auto entries = targz::read_tar(*tar);
  if (!entries) return std::unexpected(entries.error());

  fs::path parent = install_dir.parent_path();
  std::string templ = (parent / ".osmira-update-XXXXXX").string();
  if (!mkdtemp(templ.data()))
    return std::unexpected("the install folder " + install_dir.string() + " cannot be written: " + errno_text());
  Scratch scratch{templ};
  fs::path fresh = scratch.dir / "new";
  if (mkdir(fresh.c_str(), 0755) != 0) return std::unexpected("cannot create " + fresh.string() + ": " + errno_text());
  if (auto r = targz::extract(*entries, fresh); !r) return std::unexpected(r.error());
  struct stat exe;
  if (lstat((fresh / executable).c_str(), &exe) != 0 || !S_ISREG(exe.st_mode) || !(exe.st_mode & S_IXUSR))
    return std::unexpected("the archive holds no executable " + executable);
  chmod(fresh.c_str(), st.st_mode & 07777);
  sync_dir(fresh);

  if (exchange(fresh, install_dir) != 0) {
    if (errno != EINVAL && errno != ENOSYS)
      return std::unexpected("cannot replace " + install_dir.string() + ": " + errno_text());
    // A file system without an atomic exchange: two renames, the second undone on failure.
    fs::path old = scratch.dir / "old";
    if (rename(install_dir.c_str(), old.c_str()) != 0)
      return std::unexpected("cannot replace " + install_dir.string() + ": " + errno_text());
    if (rename(fresh.c_str(), install_dir.c_str()) != 0) {
      std::string e = errno_text();
      rename(old.c_str(), install_dir.c_str());
      return std::unexpected("cannot replace " + install_dir.string() + ": " + e);
    }
  }
  sync_dir(parent);
  return {};
}

}  // namespace corvel::shell::update
