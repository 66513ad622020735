/*
 * Resolves a target below a root by opening one folder after another, and does the raw reading,
 * writing and syncing on descriptors. locate splits both paths, walks from "/" to the root and
 * from there to the target's folder, and hands back that folder's descriptor with the last name,
 * so later calls can work relative to the descriptor instead of resolving the path again.
 * write_via_temp chains write_all and full_sync before the file gets its final name. Failures
 * travel as errno values, which locate turns into text for its caller.
 */
#include "fs/walk.hpp"

#include <corvel/app/fs.hpp>
#include <corvel/app/text.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace corvel::app::fs::detail {
namespace {

// Empty parts and "." are dropped, so "/a//b/./c/" gives a, b, c. A ".." is kept as an ordinary
// component, which is one reason the callers need canonical paths.
std::vector<std::string> split(std::string_view p) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  return parts;
}

}  // namespace

std::vector<std::string> components_below(const std::filesystem::path& root, const std::filesystem::path& target) {
  auto r = split(root.native());
  auto t = split(target.native());
  // Only the number of components is compared, not their names: with root /w/p and target /w/p/a/b
  // the first two are skipped and a, b remain. An empty result is how locate recognises the root
  // itself.
  if (t.size() <= r.size()) return {};
  return std::vector<std::string>(t.begin() + static_cast<std::ptrdiff_t>(r.size()), t.end());
}

std::string relative_text(const std::filesystem::path& root, const std::filesystem::path& target) {
  std::string out;
  for (const auto& c : components_below(root, target)) {
    if (!out.empty()) out.push_back('/');
    out += c;
  }
  return path_text(std::string_view(out));
}

std::expected<Fd, int> walk_dirs(int dir, const std::vector<std::string>& components) {
  // Working on a duplicate leaves the caller's descriptor with the caller, and an empty component
  // list still yields a descriptor of its own.
  Fd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!cur) return std::unexpected(errno);
  for (const auto& c : components) {
    int fd = ::openat(cur.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // With O_PATH|O_NOFOLLOW a link is opened itself, and O_DIRECTORY then refuses it.
      struct stat st;
      // A plain file in the middle of the path gives ENOTDIR just as a link does; looking at the
      // entry itself tells them apart, and only the link becomes ELOOP. The first errno was saved
      // because this call may overwrite it.
      if (e == ENOTDIR && ::fstatat(cur.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        e = ELOOP;
      return std::unexpected(e);
    }
    // The next component is opened relative to this folder, so a later change to the path above it
    // cannot redirect the walk.
    cur = Fd(fd);
  }
  return cur;
}

std::expected<Located, std::string> locate(const std::filesystem::path& root, const std::filesystem::path& target) {
  auto fail = [](int e) -> std::unexpected<std::string> {
    if (e == ELOOP) return std::unexpected(std::string(kPathEscapes));
    return std::unexpected(std::string(kPathUnavailable) + sys_error(e));
  };
  // The root is canonical: every component of it is a real folder.
  Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return fail(errno);
  std::vector<std::string> root_parts = components_below("/", root);
  auto root_fd = walk_dirs(top.get(), root_parts);
  if (!root_fd) return fail(root_fd.error());
  std::vector<std::string> below = components_below(root, target);
  // With "." as the name, calls that take a folder and a name reach the root through the same pair
  // as any other target.
  if (below.empty()) return Located{std::move(*root_fd), ".", true};
  std::string last = below.back();
  below.pop_back();
  // For a/b/c.txt below the root, a and b are walked and c.txt is returned as the name. The last
  // component is neither opened nor checked here, so the caller must handle it being absent or a
  // link.
  auto dir = walk_dirs(root_fd->get(), below);
  if (!dir) return fail(dir.error());
  return Located{std::move(*dir), std::move(last), false};
}

int write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take fewer bytes than asked, so the next round goes on from what was really
    // written.
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Bytes already in `out` are kept and count towards the limit. Reaching the cap also returns 0, so
// the caller must compare out.size() with `limit`: with a limit of 10, a size of 11 means the file
// is too long.
int read_bounded(int fd, std::uint64_t limit, std::string& out, std::uint64_t size_hint) {
  const std::uint64_t cap = limit + 1;
  // The first read asks for the whole expected size and one byte more, so a file read in one
  // go also sees its end at once.
  std::size_t chunk = static_cast<std::size_t>(std::max<std::uint64_t>(65536, std::min(size_hint + 1, cap)));
  for (;;) {
    if (out.size() >= cap) return 0;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, cap - out.size()));
    std::size_t at = out.size();
    out.resize(at + want);
    ssize_t n = ::read(fd, out.data() + at, want);
    if (n < 0) {
      // Cuts off the part that was grown for this read but not filled, so a retry or the caller
      // sees only bytes that were read.
      out.resize(at);
      if (errno == EINTR) continue;
      return errno;
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) return 0;
    // Without a hint the chunk grows from 65536 to 1048576 in four doublings and then stays there.
    if (chunk < (1u << 20)) chunk *= 2;
  }
}

int full_sync(int fd) {
#ifdef F_FULLFSYNC
  while (::fcntl(fd, F_FULLFSYNC) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
#else
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
#endif
}

int write_via_temp(int dir, const std::string& tmp, const std::string& final_name, std::string_view data,
                   std::optional<mode_t> mode, bool replace) {
  Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  // O_EXCL makes an existing `tmp` fail with EEXIST, and returning at once leaves that file alone,
  // since this call did not make it.
  if (!fd) return errno;
  int e = 0;
  // fchmod is not narrowed by the umask, unlike the mode given to openat, so the file gets exactly
  // the requested bits.
  if (mode && ::fchmod(fd.get(), *mode) != 0) e = errno;
  if (e == 0) e = write_all(fd.get(), data);
  if (e == 0) e = full_sync(fd.get());
  // release gives up ownership first, so the descriptor is not closed a second time on return. The
  // close runs after an earlier failure too, but its error counts only when there was none before.
  if (::close(fd.release()) != 0 && e == 0) e = errno;
  if (e == 0 && replace && ::renameat(dir, tmp.c_str(), dir, final_name.c_str()) != 0) e = errno;
  // A second name for the written file, made only where none exists, then the temporary
  // name goes: the new file appears whole or not at all.
  if (e == 0 && !replace) {
    // linkat refuses a name that is taken, where renameat would replace it. Its errno is stored
    // before unlinkat can change it.
    if (::linkat(dir, tmp.c_str(), dir, final_name.c_str(), 0) != 0) e = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return e;
  }
  // After a successful rename the temporary name no longer exists, so there is something to remove
  // only on failure.
  if (e != 0) ::unlinkat(dir, tmp.c_str(), 0);
  return e;
}

}  // namespace corvel::app::fs::detail
