/*
 * Replaces an installation folder with an archive's contents while keeping the entries that the
 * installation did not put there. owned_prefix_of goes first: from the executable's path it finds
 * the root and accepts it only if the manifest there lists the program. install_archive then
 * checks the archive, walks the old tree for foreign entries, builds a complete new tree in a
 * scratch folder beside the root, and swaps the two. Until that swap the installed tree keeps its
 * content, so an earlier error leaves the old version in place.
 */
#include <corvel/shell/update_install.hpp>

#include <corvel/shell/targz.hpp>

#include <corvel/base/paths.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

namespace corvel::shell::update {
namespace fs = std::filesystem;
namespace {

using Kind = targz::Entry::Kind;

std::string errno_text() {
  return std::strerror(errno);
}

// Removes the private folder whatever happened; it only ever holds what we wrote, and after
// the exchange the old tree, whose unrelated entries live on as links in the new one.
struct Scratch {
  fs::path dir;
  ~Scratch() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

int exchange(const fs::path& a, const fs::path& b) {
  // Both paths must exist and lie on the same file system; the kernel swaps them in one step, so
  // the root is never missing in between.
  return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

void sync_dir(const fs::path& dir) {
  // Makes new or renamed names in the folder durable. This is best effort: a folder that cannot be
  // opened is skipped without an error.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

bool plain_relative(std::string_view p) {
  if (p.empty() || p.starts_with('/')) return false;
  for (std::string_view part : core::path_segments(p))
    if (part == ".." || part == ".") return false;
  return true;
}

std::expected<std::set<std::string>, std::string> read_manifest(const fs::path& file) {
  struct stat st;
  // lstat means that a symlink in the manifest's place is refused, as is anything else that is not
  // a regular file.
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(std::string("missing"));
  if (st.st_size > (8 << 20)) return std::unexpected(std::string("too large"));
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || line != kInstallManifestHeader) return std::unexpected(std::string("not ours"));
  std::set<std::string> out;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::string_view p = line;
    // Folders are listed with a trailing slash. It is removed only for the check; the set keeps
    // the line as written, because install_archive looks folders up as "lib/" and files as "lib".
    if (p.ends_with('/')) p.remove_suffix(1);
    if (!plain_relative(p)) return std::unexpected("holds the path " + line);
    out.insert(line);
  }
  return out;
}

std::string not_owned(const fs::path& exe, const fs::path& manifest) {
  return "the program at " + exe.string() + " is not in an installation the updater owns (" + manifest.string() +
         " is missing); it updates only a folder of its own, such as ~/.local/opt/osmira, unpacked from a release";
}

// The entries the prefix holds that the installation did not put there, parents first.
struct Carried {
  std::string path;
  Kind kind;
  unsigned mode;
};

}  // namespace

bool under_package_manager(const fs::path& canonical) {
  static constexpr std::array<std::string_view, 12> kRoots = {
      "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/var/lib", "/snap", "/nix", "/gnu"};
  std::string p = canonical.lexically_normal().string();
  // The slash test makes "/usr/bin/x" match "/usr" but not "/usrdata/x".
  for (std::string_view root : kRoots)
    if (p == root || (p.starts_with(root) && p.size() > root.size() && p[root.size()] == '/')) return true;
  return false;
}

std::expected<OwnedPrefix, std::string> owned_prefix_of(const fs::path& executable) {
  if (executable.empty()) return std::unexpected(std::string("the installed executable is unknown"));
  std::error_code ec;
  // Resolves symlinks, so a link in some other folder leads to the real installation. If that
  // fails, the path is only tidied as text.
  fs::path exe = fs::weakly_canonical(executable, ec);
  if (ec) exe = executable.lexically_normal();
  if (under_package_manager(exe))
    return std::unexpected("Osmira was installed by the system's package manager (" + exe.string() +
                           "); update it with the package manager");
  fs::path bin = exe.parent_path();
  fs::path root = bin.parent_path();
  fs::path manifest = root / kInstallManifest;
  // For /opt/app/bin/app, bin is /opt/app/bin, root is /opt/app and program becomes "bin/app". A
  // root that is its own parent is the file system's root and is refused.
  if (bin.filename() != "bin" || root == root.parent_path()) return std::unexpected(not_owned(exe, manifest));
  auto installed = read_manifest(manifest);
  std::string program = "bin/" + exe.filename().string();
  if (!installed || !installed->contains(program)) return std::unexpected(not_owned(exe, manifest));
  return OwnedPrefix{root, program, std::move(*installed)};
}

std::expected<void, std::string> install_archive(const OwnedPrefix& prefix, std::span<const std::uint8_t> archive,
                                                 InstallLimits limits) {
  const fs::path& root = prefix.root;
  struct stat st;
  if (stat(root.c_str(), &st) != 0)
    return std::unexpected("the install folder " + root.string() + " cannot be read: " + errno_text());
  if (!S_ISDIR(st.st_mode)) return std::unexpected("the install folder " + root.string() + " is not a folder");
  if (access(root.c_str(), W_OK) != 0)
    return std::unexpected("the install folder " + root.string() + " cannot be written: " + errno_text());

  // Every entry is checked before anything is written.
  auto tar = targz::gunzip(archive, limits.max_unpacked);
  if (!tar) return std::unexpected(tar.error());
  auto read = targz::read_tar(*tar);
  if (!read) return std::unexpected(read.error());
  // The list of what is installed is written from what is unpacked, not taken from the archive.
  std::vector<targz::Entry> entries;
  // Also holds the folders that entries merely imply: "a/b/c" adds "a" and "a/b". emplace leaves
  // an entry already recorded untouched.
  std::map<std::string, Kind> fresh_kinds;
  for (auto& e : *read) {
    if (e.path == kInstallManifest) continue;
    // The manifest has one path per line, so a name with a line break would read back as two
    // entries.
    if (e.path.find_first_of("\n\r") != std::string::npos)
      return std::unexpected(std::string("the archive holds a name with a line break"));
    for (std::size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1))
      fresh_kinds.emplace(e.path.substr(0, slash), Kind::Dir);
    fresh_kinds[e.path] = e.kind;
    entries.push_back(std::move(e));
  }
  // Catches a kept file whose folder has become a file: with "lib" now a file, "lib/mine" has no
  // place to go.
  auto fresh_holds_non_dir_above = [&](const std::string& rel) {
    for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      auto it = fresh_kinds.find(rel.substr(0, slash));
      if (it != fresh_kinds.end() && it->second != Kind::Dir) return true;
    }
    return false;
  };

  // What the user (or anyone else) put into the prefix stays, as it is.
  std::vector<Carried> carried;
  std::function<std::expected<void, std::string>(const std::string&, bool)> walk =
      [&](const std::string& rel, bool unrelated) -> std::expected<void, std::string> {
    std::error_code ec;
    fs::directory_iterator it(rel.empty() ? root : root / rel, ec);
    if (ec) return std::unexpected("cannot read " + (root / rel).string() + ": " + ec.message());
    // On error, increment turns the iterator into the end, so the loop just stops; the test of ec
    // after it tells a failure from a normal finish.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::string r = rel.empty() ? name : rel + "/" + name;
      if (rel.empty() && name == kInstallManifest) continue;
      struct stat est;
      if (lstat(it->path().c_str(), &est) != 0) return std::unexpected("cannot read " + it->path().string());
      bool dir = S_ISDIR(est.st_mode);
      // Owned entries are not carried over, which is how files dropped by the new version
      // disappear. Owned folders are still searched, since foreign files may lie inside. An entry
      // whose type has changed no longer matches its line and counts as foreign.
      if (!unrelated && prefix.installed.contains(dir ? r + "/" : r)) {
        if (dir)
          if (auto w = walk(r, false); !w) return w;
        continue;
      }
      auto fresh = fresh_kinds.find(r);
      // A foreign entry may share its path with a new one only if both are folders, which are then
      // merged.
      bool clash = fresh_holds_non_dir_above(r) || (fresh != fresh_kinds.end() && (!dir || fresh->second != Kind::Dir));
      if (clash)
        return std::unexpected("the update would replace " + (root / r).string() +
                               ", which the installation did not put there");
      Kind kind = dir ? Kind::Dir : S_ISLNK(est.st_mode) ? Kind::Symlink : Kind::File;
      if (!dir && !S_ISLNK(est.st_mode) && !S_ISREG(est.st_mode))
        return std::unexpected("cannot keep " + (root / r).string() +
                               " across the update: it is not a file, folder or link");
      carried.push_back({r, kind, static_cast<unsigned>(est.st_mode & 07777)});
      // Passing true makes everything below a foreign folder foreign as well, without consulting
      // the manifest.
      if (dir)
        if (auto w = walk(r, true); !w) return w;
    }
    if (ec) return std::unexpected("cannot read " + (root / rel).string() + ": " + ec.message());
    return {};
  };
  if (auto w = walk("", false); !w) return std::unexpected(w.error());

  fs::path parent = root.parent_path();
  // The scratch folder sits beside the root so that the hard links and renames below stay within
  // one file system. mkdtemp writes the chosen name into templ.
  std::string templ = (parent / ".osmira-update-XXXXXX").string();
  if (!mkdtemp(templ.data()))
    return std::unexpected("the folder " + parent.string() +
                           " beside the installation cannot be written: " + errno_text());
  Scratch scratch{templ};
  fs::path fresh = scratch.dir / "new";
  if (mkdir(fresh.c_str(), 0755) != 0) return std::unexpected("cannot create " + fresh.string() + ": " + errno_text());
  if (auto r = targz::extract(entries, fresh); !r) return std::unexpected(r.error());
  struct stat exe;
  // lstat refuses a symlink here. Without this check an archive lacking the program could replace
  // a working installation.
  if (lstat((fresh / prefix.program).c_str(), &exe) != 0 || !S_ISREG(exe.st_mode) || !(exe.st_mode & S_IXUSR))
    return std::unexpected("the archive holds no executable " + prefix.program);

  for (const Carried& c : carried) {
    fs::path from = root / c.path, to = fresh / c.path;
    // A folder of the old version that the new one drops still holds what is kept in it.
    for (std::size_t slash = c.path.find('/'); slash != std::string::npos; slash = c.path.find('/', slash + 1)) {
      std::string above = c.path.substr(0, slash);
      struct stat ast;
      if (lstat((fresh / above).c_str(), &ast) == 0) continue;
      if (lstat((root / above).c_str(), &ast) != 0 || mkdir((fresh / above).c_str(), ast.st_mode & 07777) != 0)
        return std::unexpected("cannot keep " + from.string() + " across the update: " + errno_text());
    }
    int rc = 0;
    if (c.kind == Kind::Dir) {
      rc = mkdir(to.c_str(), c.mode);
      // The new version may already have this folder; its own mode then stays and the kept entries
      // are added to it.
      if (rc != 0 && errno == EEXIST) rc = 0;
    } else if (c.kind == Kind::Symlink) {
      std::error_code ec;
      // The link's text is copied, not its target. A relative link still works after the swap,
      // because its place below the root is unchanged.
      fs::path target = fs::read_symlink(from, ec);
      rc = ec ? -1 : symlink(target.c_str(), to.c_str());
      if (ec) errno = ec.value();
    } else {
      // A hard link avoids copying and keeps the same inode, so the data survives when the old
      // tree is deleted.
      rc = linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0);
    }
    if (rc != 0) return std::unexpected("cannot keep " + from.string() + " across the update: " + errno_text());
  }

  {
    std::ostringstream list;
    list << kInstallManifestHeader << '\n';
    // Carried entries are left out unless the archive has the same folder, so they stay foreign at
    // the next update.
    for (const auto& [path, kind] : fresh_kinds) list << path << (kind == Kind::Dir ? "/" : "") << '\n';
    std::string text = list.str();
    fs::path file = fresh / kInstallManifest;
    // Neither the archive's manifest nor the old one was brought into the new tree, so O_EXCL
    // expects the name to be free.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected("cannot create " + file.string() + ": " + errno_text());
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok) return std::unexpected("cannot write " + file.string() + ": " + errno_text());
  }
  chmod(fresh.c_str(), st.st_mode & 07777);
  sync_dir(fresh);

  // Once this succeeds, the path in fresh names the old tree, and scratch deletes it when the
  // function returns.
  if (exchange(fresh, root) != 0) {
    if (errno != EINVAL && errno != ENOSYS)
      return std::unexpected("cannot replace " + root.string() + ": " + errno_text());
    // A file system without an atomic exchange: two renames, the second undone on failure.
    fs::path old = scratch.dir / "old";
    // Here the root is absent for a moment between the two renames. The old tree waits inside the
    // scratch folder, which is removed at the end.
    if (rename(root.c_str(), old.c_str()) != 0)
      return std::unexpected("cannot replace " + root.string() + ": " + errno_text());
    if (rename(fresh.c_str(), root.c_str()) != 0) {
      // Saved first, because the rename that restores the old tree can change errno.
      std::string e = errno_text();
      rename(old.c_str(), root.c_str());
      return std::unexpected("cannot replace " + root.string() + ": " + e);
    }
  }
  sync_dir(parent);
  return {};
}

}  // namespace corvel::shell::update
