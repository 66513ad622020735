/*
 * Unpacks a gzipped tar archive in three steps: gunzip inflates it in memory under a size cap,
 * read_tar turns the blocks into a checked list of entries, and extract writes that list below a
 * destination folder. read_tar refuses absolute paths, "..", links that lead outside, duplicates
 * and writes through links before a file is touched. extract does not examine link targets again,
 * so its list should come from read_tar. Order matters: parents and hard-link targets are looked
 * up among the entries already read.
 */
#include <corvel/shell/targz.hpp>

#include <corvel/base/paths.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace corvel::shell::targz {
namespace {

constexpr std::size_t kBlock = 512;

// Reads errno, so it must run right after the failed call; the callers build the message before
// close() can overwrite it.
std::string sys_error(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Splits a stored name into components, refusing absolute names and "..".
std::expected<std::vector<std::string>, std::string> components(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("an entry has an empty name"));
  if (name.starts_with('/')) return std::unexpected("the archive holds an absolute path: " + std::string(name));
  // A pax name can contain a NUL. System calls would stop there and create "a" for "a\0b", a
  // different path from the one checked.
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("an entry's name holds a NUL byte"));
  std::vector<std::string> parts;
  for (std::string_view part : core::path_components(name).parts) {
    if (part == "..") return std::unexpected("the archive holds a path with \"..\": " + std::string(name));
    parts.emplace_back(part);
  }
  return parts;
}

// The joined form is the entry's path and also the key used in seen and kinds, so lookups must go
// through the same function.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// A symlink at `parts` with `target` stays inside when its target, read from the link's
// folder, never climbs above the archive's root.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  // Starts at the depth of the link's folder. For "a/b/link" that is 2, so "../../x" runs 1, 0, 1
  // and passes, while "../../../x" reaches -1 and fails. This looks at text alone; read_tar later
  // checks for links along the way.
  long depth = static_cast<long>(parts.size()) - 1;
  for (std::string_view part : core::path_components(target).parts) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

std::expected<std::uint64_t, std::string> number(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    // GNU base-256: big-endian, the first byte's top bit marks it.
    std::uint64_t v = static_cast<unsigned char>(field[0]) & 0x7f;
    for (std::size_t i = 1; i < field.size(); ++i) {
      // v must be below 2^55 before the shift by 8, which keeps the result under 2^63.
      if (v >> 55) return std::unexpected(std::string("a header number is too large"));
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    return v;
  }
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  bool any = false;
  // Octal digits: "0000644" builds 6, 52, 420. Only spaces and NULs may follow them, and a field
  // with no digits at all reads as 0.
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v >> 60) return std::unexpected(std::string("a header number is too large"));
    v = v * 8 + static_cast<unsigned>(field[i] - '0');
    any = true;
  }
  for (; i < field.size(); ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::unexpected(std::string("a header number is malformed"));
  if (!any) return 0;
  return v;
}

// A field filled to its last byte has no NUL; find then returns npos and the whole field is taken.
std::string_view cstr(std::string_view field) {
  return field.substr(0, field.find('\0'));
}

// pax records: "<len> <key>=<value>\n"
std::expected<std::map<std::string, std::string>, std::string> pax_records(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    auto space = body.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20)
      return std::unexpected(std::string("a pax header is malformed"));
    std::uint64_t len = 0;
    for (char c : body.substr(0, space)) {
      if (c < '0' || c > '9') return std::unexpected(std::string("a pax header is malformed"));
      len = len * 10 + static_cast<unsigned>(c - '0');
    }
    // The length counts the whole record, its own digits and the newline included. "12 path=a/b\n"
    // has space at 2, so the record text is 12 - 2 - 2 = 8 characters, "path=a/b". The lower bound
    // keeps that subtraction from going below zero.
    if (len <= space + 1 || len > body.size() || body[len - 1] != '\n')
      return std::unexpected(std::string("a pax header is malformed"));
    std::string_view rec = body.substr(space + 1, len - space - 2);
    auto eq = rec.find('=');
    if (eq == std::string_view::npos) return std::unexpected(std::string("a pax header is malformed"));
    // Only the first '=' splits, so a value may contain more of them. A repeated key keeps its
    // last value.
    out[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
    body.remove_prefix(len);
  }
  return out;
}

bool header_checksum_ok(std::string_view h) {
  auto stored = number(h.substr(148, 8));
  if (!stored) return false;
  std::uint64_t sum = 0;
  // The checksum field itself, bytes 148 to 155, is summed as eight spaces, as the tar format
  // defines it.
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  return sum == *stored;
}

}  // namespace

std::expected<std::string, std::string> gunzip(std::span<const std::uint8_t> gz, std::size_t max_size) {
  // Adding 32 to the window bits lets zlib detect a gzip or zlib header by itself.
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return std::unexpected(std::string("zlib failed to initialise"));
  std::string out;
  z.next_in = const_cast<Bytef*>(gz.data());
  z.avail_in = static_cast<uInt>(gz.size());
  // avail_in is a 32-bit count, so a larger input would be cut to its low bits; it is refused
  // before inflating begins.
  if (gz.size() > UINT32_MAX) {
    inflateEnd(&z);
    return std::unexpected(std::string("the archive is too large"));
  }
  char buf[64 * 1024];
  int rc = Z_OK;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    std::size_t n = sizeof buf - z.avail_out;
    // Tested before the append, so out never grows past max_size, however far a small input
    // expands. At most one 64 KiB buffer is inflated beyond the cap.
    if (out.size() + n > max_size) {
      inflateEnd(&z);
      return std::unexpected("the archive unpacks to more than " + std::to_string(max_size) + " bytes");
    }
    out.append(buf, n);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      if (inflateReset(&z) != Z_OK) break;  // a further gzip member follows
    } else if (n == 0 && z.avail_in == 0) {
      // Marks the stream as cut short, so the check after the loop refuses the partial output.
      rc = Z_BUF_ERROR;
      break;
    }
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected(std::string("the archive is not a complete gzip stream"));
  return out;
}

std::expected<std::vector<Entry>, std::string> read_tar(std::string_view tar) {
  std::vector<Entry> entries;
  std::set<std::string> seen;
  std::map<std::string, Entry::Kind> kinds;
  // Extension entries fill these three, and the next ordinary entry uses them up.
  std::string long_name, long_link;
  std::map<std::string, std::string> pax;
  std::size_t pos = 0;
  bool ended = false;
  while (pos + kBlock <= tar.size()) {
    std::string_view h = tar.substr(pos, kBlock);
    // One block of zeros ends the archive; what follows it is not read.
    if (h.find_first_not_of('\0') == std::string_view::npos) {
      ended = true;
      break;
    }
    if (!header_checksum_ok(h)) return std::unexpected(std::string("the archive has a damaged header"));
    auto size = number(h.substr(124, 12));
    if (!size) return std::unexpected(size.error());
    char type = h[156];
    if (type == 'x' || type == 'L' || type == 'K' || type == 'g' || type == '0' || type == '\0' || type == '7') {
      if (pax.contains("size")) {
        std::uint64_t v = 0;
        for (char c : pax["size"]) {
          if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10)
            return std::unexpected(std::string("a pax size is malformed"));
          v = v * 10 + static_cast<unsigned>(c - '0');
        }
        // A pax size overrides the header's field for file entries only. Extension entries keep
        // their own size, because it measures their own body.
        if (type != 'x' && type != 'L' && type != 'K' && type != 'g') *size = v;
      }
    }
    std::size_t body = pos + kBlock;
    // Compared by subtraction, which cannot wrap because the header block was already found to
    // fit. The slice and the rounding below depend on this bound.
    if (*size > tar.size() - body) return std::unexpected(std::string("the archive is truncated"));
    std::string_view data = tar.substr(body, *size);
    // Bodies are padded to whole blocks: 700 bytes advance pos by (700 + 511) / 512 * 512 = 1024,
    // and 0 bytes by nothing.
    pos = body + (*size + kBlock - 1) / kBlock * kBlock;

    if (type == 'x' || type == 'g') {
      // Global records are parsed, so a malformed one is still an error, but their values are not
      // applied.
      auto recs = pax_records(data);
      if (!recs) return std::unexpected(recs.error());
      if (type == 'x') pax = std::move(*recs);
      continue;
    }
    if (type == 'L' || type == 'K') {
      (type == 'L' ? long_name : long_link) = std::string(cstr(data));
      continue;
    }

    // A pax path wins over a GNU long name, which wins over the header's 100-byte field. The ustar
    // prefix is joined on only in that last case.
    std::string name;
    if (pax.contains("path"))
      name = pax["path"];
    else if (!long_name.empty())
      name = long_name;
    else {
      name = std::string(cstr(h.substr(0, 100)));
      if (h.substr(257, 5) == "ustar") {
        std::string prefix(cstr(h.substr(345, 155)));
        if (!prefix.empty()) name = prefix + "/" + name;
      }
    }
    std::string link = pax.contains("linkpath") ? pax["linkpath"]
                       : !long_link.empty()     ? long_link
                                                : std::string(cstr(h.substr(157, 100)));
    // Cleared before any check or skip below, so that a long name cannot carry over to the
    // following entry.
    pax.clear();
    long_name.clear();
    long_link.clear();

    auto parts = components(name);
    if (!parts) return std::unexpected(parts.error());
    if (parts->empty()) continue;  // the archive's own root, "./"
    Entry e;
    e.path = join(*parts);
    auto mode = number(h.substr(100, 8));
    // The mask drops the setuid, setgid and sticky bits. An unreadable mode falls back to 0644 and
    // does not fail the archive.
    e.mode = mode ? static_cast<unsigned>(*mode & 0777) : 0644;
    switch (type) {
      case '0':
      case '\0':
      case '7':
        e.kind = Entry::Kind::File;
        e.data = data;
        break;
      case '5':
        e.kind = Entry::Kind::Dir;
        break;
      case '2':
        e.kind = Entry::Kind::Symlink;
        if (!link_stays_inside(*parts, link))
          return std::unexpected("the archive holds a link that leads outside: " + e.path);
        e.link = link;
        break;
      case '1': {
        e.kind = Entry::Kind::Hardlink;
        // Unlike a symlink's target, this one is read from the archive's root. It must be an
        // earlier entry of kind File, so a hard link to another hard link is refused too.
        auto target = components(link);
        if (!target) return std::unexpected(target.error());
        e.link = join(*target);
        auto it = kinds.find(e.link);
        if (it == kinds.end() || it->second != Entry::Kind::File)
          return std::unexpected("the archive holds a hard link to no earlier file: " + e.path);
        break;
      }
      default:
        return std::unexpected("the archive holds an unsupported entry type: " + e.path);
    }
    // Nothing may be written through a link the archive itself made.
    std::string prefix;
    // Checks each parent of the entry, not the entry itself. After a symlink "a", the entry "a/c"
    // is refused; a parent that was never listed passes, and extract creates it.
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
      prefix += (i ? "/" : "") + (*parts)[i];
      auto it = kinds.find(prefix);
      if (it != kinds.end() && it->second != Entry::Kind::Dir)
        return std::unexpected("the archive writes through a link or file: " + e.path);
    }
    if (!seen.insert(e.path).second) {
      // Listing a folder twice is harmless, and the first listing's mode stands. Any other repeat
      // is an error, so no entry can replace another.
      if (e.kind == Entry::Kind::Dir && kinds[e.path] == Entry::Kind::Dir) continue;
      return std::unexpected("the archive holds " + e.path + " twice");
    }
    kinds[e.path] = e.kind;
    entries.push_back(std::move(e));
  }
  // Without a closing zero block, the archive passes only if the last entry ends exactly at the
  // end of the data.
  if (!ended && pos != tar.size()) return std::unexpected(std::string("the archive is truncated"));
  if (entries.empty()) return std::unexpected(std::string("the archive is empty"));
  // A target read component by component stays inside only while no component on the way
  // is itself a link: "a -> ." makes "a/.." the root's parent on disk, whatever the text
  // says. Links may come in any order, so this looks at the whole archive.
  for (const Entry& e : entries) {
    if (e.kind != Entry::Kind::Symlink) continue;
    // Begins as the folder that holds the link, then follows the target one component at a time.
    std::vector<std::string> at;
    for (std::size_t start = 0, slash; (slash = e.path.find('/', start)) != std::string::npos; start = slash + 1)
      at.push_back(e.path.substr(start, slash - start));
    std::string_view target = e.link;
    while (!target.empty()) {
      auto slash = target.find('/');
      std::string_view part = target.substr(0, slash);
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (at.empty()) return std::unexpected("the archive holds a link that leads outside: " + e.path);
        at.pop_back();
        continue;
      }
      at.emplace_back(part);
      // True when nothing but slashes and single dots remain. In "b/." the component b is last and
      // may be a link; in "b/.." it is not, since ".." would start from wherever b points.
      bool last =
          target.find_first_not_of("/.") == std::string_view::npos && target.find("..") == std::string_view::npos;
      auto it = kinds.find(join(at));
      if (!last && it != kinds.end() && it->second == Entry::Kind::Symlink)
        return std::unexpected("the archive holds a link that leads through another link: " + e.path);
    }
  }
  return entries;
}

std::expected<void, std::string> extract(const std::vector<Entry>& entries, const std::filesystem::path& dest) {
  std::vector<std::pair<std::string, unsigned>> dir_modes;
  auto ensure_dir = [&](const std::string& rel) -> std::expected<void, std::string> {
    // Creates "a/b" as dest/a, then dest/a/b; dest itself must already exist. An existing name is
    // accepted only if lstat sees a real folder, so a symlink to a folder fails.
    std::string path = dest.string();
    std::size_t start = 0;
    while (start < rel.size()) {
      auto slash = rel.find('/', start);
      path += "/" + rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // Folders the archive does not list get the ordinary mode the umask leaves.
      if (mkdir(path.c_str(), 0755) != 0) {
        struct stat st;
        if (errno != EEXIST || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
          return std::unexpected(sys_error("cannot create", path));
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return {};
  };
  for (const Entry& e : entries) {
    std::string path = (dest / e.path).string();
    auto slash = e.path.rfind('/');
    if (slash != std::string::npos)
      if (auto r = ensure_dir(e.path.substr(0, slash)); !r) return r;
    switch (e.kind) {
      case Entry::Kind::Dir:
        if (auto r = ensure_dir(e.path); !r) return r;
        // The owner keeps full access whatever the archive says: 0555 becomes 0755. The modes are
        // applied after all entries are written.
        dir_modes.emplace_back(path, e.mode | 0700);
        break;
      case Entry::Kind::Symlink:
        if (symlink(e.link.c_str(), path.c_str()) != 0) return std::unexpected(sys_error("cannot create", path));
        break;
      case Entry::Kind::Hardlink:
        if (linkat(AT_FDCWD, (dest / e.link).c_str(), AT_FDCWD, path.c_str(), 0) != 0)
          return std::unexpected(sys_error("cannot create", path));
        break;
      case Entry::Kind::File: {
        // O_EXCL makes an existing name an error, so nothing is overwritten. The file stays
        // private with 0600 until its content is complete and fchmod sets the final mode.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(sys_error("cannot create", path));
        std::string_view rest = e.data;
        while (!rest.empty()) {
          // write may take only part of the data or be interrupted by a signal, so the loop
          // continues with what is left.
          ssize_t n = write(fd, rest.data(), rest.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            auto err = sys_error("cannot write", path);
            close(fd);
            return std::unexpected(err);
          }
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // The new version replaces the old one only once every file is on the disk.
        if (fchmod(fd, e.mode) != 0 || fsync(fd) != 0) {
          auto err = sys_error("cannot write", path);
          close(fd);
          return std::unexpected(err);
        }
        close(fd);
        break;
      }
    }
  }
  for (auto it = dir_modes.rbegin(); it != dir_modes.rend(); ++it) chmod(it->first.c_str(), it->second);
  return {};
}

}  // namespace corvel::shell::targz
