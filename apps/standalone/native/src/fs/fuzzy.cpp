// The fuzzy file index.
#include <corvel/app/fs.hpp>

#include <corvel/app/text.hpp>
#include <corvel/base/json_text.hpp>
#include <corvel/base/util.hpp>
#include <corvel/core/json.hpp>

#include "fs/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace corvel::app::fs {
namespace {

using detail::Fd;

// Folders this shallow keep their descriptor while their subfolders are walked, so that
// those are opened relative to it; deeper ones close it first, which holds the walk to a few
// descriptors however deep the tree.
constexpr std::size_t kKeptDepth = 3;

enum class Stat : unsigned char { kNone, kOk, kFailed };

struct Item {
  std::uint32_t name;  // offset of the NUL-terminated name in the frame's `names`
  std::uint32_t len;
  unsigned char type;  // d_type
  Stat stat = Stat::kNone;
  bool stat_dir = false;
  std::uint64_t size = 0;
};

// One folder of the walk: its entries, read whole before anything below it is opened.
struct Frame {
  std::string path;  // opened by this path (the root as sent, then "/"-joined names)
  std::size_t rel_len = 0;  // length of its relative path in the walk's buffer
  std::size_t depth = 0;
  std::string names;  // raw bytes, each name NUL-terminated
  std::vector<Item> items;
  std::size_t next = 0;
  Fd fd;

  std::string_view name_of(const Item& it) const { return {names.data() + it.name, it.len}; }
  const char* cname_of(const Item& it) const { return names.data() + it.name; }
};

// The fixed head of one getdents64 record; the name follows it.
struct DirentHead {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
};

// Reads every entry of the folder open on `fd` with large getdents64 calls. A failure ends
// the folder; what was read stays.
void read_all(Frame& f) {
  alignas(8) static thread_local char buf[1 << 16];
  const int fd = f.fd.get();
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    for (long off = 0; off < n;) {
      DirentHead h;
      std::memcpy(&h, buf + off, sizeof h);
      const char* nm = buf + off + offsetof(DirentHead, d_type) + 1;
      off += h.d_reclen;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      std::size_t len = std::strlen(nm);
      Item it{static_cast<std::uint32_t>(f.names.size()), static_cast<std::uint32_t>(len), h.d_type};
      f.names.append(nm, len + 1);
      f.items.push_back(it);
    }
  }
}

bool needs_stat(unsigned char type) {
  return type == DT_REG || type == DT_UNKNOWN;
}

void stat_item(int dir, Frame& f, Item& it) {
  struct stat st;
  if (dir >= 0 && ::fstatat(dir, f.cname_of(it), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    it.stat = Stat::kOk;
    it.stat_dir = S_ISDIR(st.st_mode);
    it.size = static_cast<std::uint64_t>(st.st_size);
  } else {
    it.stat = Stat::kFailed;
  }
}

// Takes the status of the items from `from` on that need one, as many as can still be listed
// (`room`): a folder far larger than what is asked for is not taken whole.
void stat_ahead(Frame& f, std::size_t from, std::uint64_t room) {
  const int dir = f.fd ? f.fd.get() : -1;
  for (std::size_t i = from; i < f.items.size() && room > 0; ++i) {
    Item& it = f.items[i];
    if (!needs_stat(it.type) || it.stat != Stat::kNone) continue;
    --room;
    stat_item(dir, f, it);
  }
}

std::string join(const std::string& a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out += a;
  if (out.back() != '/') out.push_back('/');
  out += b;
  return out;
}

// The walk: `emit(rel, name, is_dir)` for each entry listed, raw bytes, in walk order.
template <typename Emit>
void walk(std::string_view root, std::uint64_t max, Emit&& emit) {
  if (max == 0 || root.find('\0') != std::string_view::npos) return;
  std::uint64_t count = 0;
  std::string rel;  // the relative path of the entry at hand; each frame owns a prefix
  std::vector<Frame> stack;
  stack.reserve(16);
  {
    // The root as sent: a link to a folder is followed, and it is never pruned.
    Frame top;
    top.path = std::string(root);
    top.fd = Fd(::open(top.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.fd) return;
    read_all(top);
    stack.push_back(std::move(top));
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.items.size()) {
      stack.pop_back();
      continue;
    }
    const std::size_t at = f.next++;
    if (needs_stat(f.items[at].type) && f.items[at].stat == Stat::kNone) {
      // Reopened only when files follow a subfolder that was walked in between.
      if (!f.fd) f.fd = Fd(::open(f.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (f.depth == 0 ? 0 : O_NOFOLLOW)));
      stat_ahead(f, at, max - count);
    }
    const Item& it = f.items[at];
    bool is_dir = it.type == DT_DIR;
    if (it.stat == Stat::kOk) {
      is_dir = it.stat_dir;
    } else if (it.stat == Stat::kFailed && it.type == DT_UNKNOWN) {
      continue;  // a vanished entry
    }
    std::string_view name = f.name_of(it);
    if (is_dir && is_pruned_dir_name(name)) continue;
    if (count >= max) break;
    if (!is_dir && it.stat == Stat::kOk && it.size > kFuzzyFileLimit) continue;
    rel.resize(f.rel_len);
    if (!rel.empty()) rel.push_back('/');
    rel.append(name);
    ++count;
    emit(std::string_view(rel), name, is_dir);
    if (is_dir) {
      Frame child;
      child.depth = f.depth + 1;
      child.rel_len = rel.size();
      child.path = join(f.path, name);
      const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      if (f.fd) {
        child.fd = Fd(::openat(f.fd.get(), f.cname_of(it), flags));
      } else {
        child.fd = Fd(::open(child.path.c_str(), flags));
      }
      // No descriptor of a deep ancestor stays open below it.
      if (f.depth >= kKeptDepth) f.fd.reset();
      if (child.fd) {
        read_all(child);
        stack.push_back(std::move(child));  // `f` is not used past this point
      }
    }
  }
}

void append_text(std::string& out, std::string_view raw) {
  if (core::is_valid_utf8(raw)) {
    core::append_json_string(out, raw);
  } else {
    core::append_json_string(out, path_text(raw));
  }
}

}  // namespace

bool is_pruned_dir_name(std::string_view n) {
  if (n == ".github") return false;
  if (!n.empty() && n.front() == '.') return true;
  return n == "dist" || n == "build" || n == "target" || n == "node_modules";
}

void append_json(std::string& out, const FuzzyEntry& e) {
  out += "{\"path\":";
  core::append_json_string(out, e.path);
  out += ",\"name\":";
  core::append_json_string(out, e.name);
  out += e.is_dir ? ",\"is_dir\":true}" : ",\"is_dir\":false}";
}

std::vector<FuzzyEntry> fs_fuzzy_index(std::string_view root, std::uint64_t max) {
  std::vector<FuzzyEntry> out;
  walk(root, max, [&](std::string_view rel, std::string_view name, bool is_dir) {
    out.push_back(FuzzyEntry{path_text(rel), path_text(name), is_dir});
  });
  return out;
}

std::string fs_fuzzy_index_json(std::string_view root, std::uint64_t max) {
  std::string out = "[";
  walk(root, max, [&](std::string_view rel, std::string_view name, bool is_dir) {
    out += out.size() == 1 ? "{\"path\":" : ",{\"path\":";
    append_text(out, rel);
    out += ",\"name\":";
    append_text(out, name);
    out += is_dir ? ",\"is_dir\":true}" : ",\"is_dir\":false}";
  });
  out.push_back(']');
  return out;
}

}  // namespace corvel::app::fs
