// The fuzzy file index.
#include <corvel/app/fs.hpp>

#include <corvel/app/text.hpp>
#include <corvel/core/json.hpp>

#include "fs/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace corvel::app::fs {
namespace {

using detail::Fd;

struct Item {
  std::string name;  // raw bytes
  unsigned char type;
};

// One folder of the walk: its entries, read whole before anything below it is opened.
struct Frame {
  std::string path;  // opened by this path (the root as sent, then "/"-joined names)
  std::string rel;   // relative path of the folder, raw bytes ("" for the root)
  std::vector<Item> items;
  std::size_t next = 0;
  Fd fd;  // open while its files' sizes are being taken; closed before descending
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
void read_all(int fd, std::vector<Item>& items) {
  alignas(8) static thread_local char buf[1 << 16];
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
      items.push_back(Item{nm, h.d_type});
    }
  }
}

// Opens the folder and reads it whole; the descriptor stays for taking its files' sizes.
bool open_frame(Frame& f, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  f.fd = Fd(::open(f.path.c_str(), flags));
  if (!f.fd) return false;
  read_all(f.fd.get(), f.items);
  return true;
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out += a;
  if (out.back() != '/') out.push_back('/');
  out += b;
  return out;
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
  if (max == 0 || root.find('\0') != std::string_view::npos) return out;
  // The root as sent: a link to a folder is followed, and it is never pruned.
  std::vector<Frame> stack;
  {
    Frame top;
    top.path = std::string(root);
    if (!open_frame(top, true)) return out;
    stack.push_back(std::move(top));
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.items.size()) {
      stack.pop_back();
      continue;
    }
    const Item& it = f.items[f.next++];
    bool is_dir = it.type == DT_DIR;
    bool need_stat = it.type == DT_REG || it.type == DT_UNKNOWN;
    struct stat st;
    bool have_stat = false;
    if (need_stat) {
      // Reopened only when files follow a subfolder that was walked in between.
      if (!f.fd) f.fd = Fd(::open(f.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (f.rel.empty() ? 0 : O_NOFOLLOW)));
      if (f.fd && ::fstatat(f.fd.get(), it.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        have_stat = true;
        is_dir = S_ISDIR(st.st_mode);
      } else if (it.type == DT_UNKNOWN) {
        continue;  // a vanished entry
      }
    }
    if (is_dir && is_pruned_dir_name(it.name)) continue;
    if (out.size() >= max) break;
    if (!is_dir && have_stat && static_cast<std::uint64_t>(st.st_size) > kFuzzyFileLimit) continue;
    std::string rel = join(f.rel, it.name);
    out.push_back(FuzzyEntry{path_text(std::string_view(rel)), path_text(std::string_view(it.name)), is_dir});
    if (is_dir) {
      Frame child;
      child.path = join(f.path, it.name);
      child.rel = std::move(rel);
      f.fd.reset();  // no descriptor of an ancestor stays open below it
      if (open_frame(child, false)) stack.push_back(std::move(child));
    }
  }
  return out;
}

}  // namespace corvel::app::fs
