// The fuzzy file index.
#include <corvel/app/fs.hpp>

#include <corvel/app/text.hpp>
#include <corvel/base/json_text.hpp>
#include <corvel/base/threads.hpp>
#include <corvel/base/util.hpp>
#include <corvel/core/json.hpp>

#include "fs/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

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

struct Ahead;
// A subfolder offered to the helpers, by the index of its entry.
struct Kid {
  std::uint32_t item;
  std::shared_ptr<Ahead> ahead;
};

// One folder of the walk: its entries, read whole before anything below it is opened.
struct Frame {
  std::string path;         // opened by this path (the root as sent, then "/"-joined names)
  std::size_t rel_len = 0;  // length of its relative path in the walk's buffer
  std::size_t depth = 0;
  std::string names;  // raw bytes, each name NUL-terminated
  std::vector<Item> items;
  std::size_t next = 0;
  std::vector<Kid> kids;  // in the order of their entries
  std::size_t next_kid = 0;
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

// A folder read by a helper before the walk gets there, its files' status taken.
struct Ahead {
  enum State { kQueued, kRunning, kDone, kTaken };
  explicit Ahead(std::string p, std::atomic<std::size_t>& alive) : path(std::move(p)), alive_(alive) { ++alive_; }
  ~Ahead() { --alive_; }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  std::string path;
  std::atomic<int> state{kQueued};
  bool ok = false;
  Frame frame;  // without a descriptor; what the helper read, once kDone

 private:
  std::atomic<std::size_t>& alive_;
};

// Helpers that read the folders the walk will enter next and take their files' status, while
// the walk lists what it has: on this system a status call costs about as much as reading a
// whole folder of names, and a tree's files outnumber its folders a hundredfold. The walk
// never waits for them: a folder a helper has not finished is read by the walk itself, as it
// would be without helpers, and the helper's copy is dropped. At most kAlive folders are held
// ahead, and each helper holds one descriptor while it reads.
class Prefetch {
 public:
  explicit Prefetch(std::uint64_t max) : room_(max), want_(helpers_for(max)) {}
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;
  ~Prefetch() {
    std::unique_lock lk(mu_);
    closed_ = true;
    queue_.clear();
    wake_.notify_all();
    left_.wait(lk, [&] { return helpers_ == 0; });
  }

  // Offers the subfolders of `f` that the walk will enter, but for the first of them (the walk
  // is soon there itself); `all` offers that one too.
  void offer(Frame& f, bool all) {
    if (want_ == 0) return;
    std::vector<std::shared_ptr<Ahead>> fresh;
    bool skip = !all;
    for (std::size_t i = 0; i < f.items.size(); ++i) {
      const Item& it = f.items[i];
      bool dir = it.stat == Stat::kOk ? it.stat_dir : it.type == DT_DIR;
      if (!dir || is_pruned_dir_name(f.name_of(it))) continue;
      if (std::exchange(skip, false)) continue;
      if (alive_.load(std::memory_order_relaxed) >= kAlive) break;
      auto a = std::make_shared<Ahead>(join(f.path, f.name_of(it)), alive_);
      f.kids.push_back(Kid{static_cast<std::uint32_t>(i), a});
      fresh.push_back(std::move(a));
    }
    if (fresh.empty()) return;
    std::lock_guard lk(mu_);
    if (closed_) return;
    // Newest first: what lies below the folder at hand is wanted before its later siblings.
    queue_.insert(queue_.begin(), fresh.begin(), fresh.end());
    while (helpers_ < want_ && helpers_ < queue_.size()) {
      ++helpers_;
      if (!threads().run([this] { help(); })) {
        --helpers_;
        break;
      }
    }
    wake_.notify_all();
  }

 private:
  static constexpr std::uint64_t kFrom = 4096;  // a short walk is not worth waking anyone for
  static constexpr std::size_t kAlive = 256;

  static unsigned helpers_for(std::uint64_t max) {
    unsigned cpus = std::thread::hardware_concurrency();
    return max >= kFrom && cpus > 1 ? std::min(3u, cpus - 1) : 0;
  }

  static core::ThreadReuse& threads() {
    static core::ThreadReuse* t = new core::ThreadReuse;  // never destroyed: helpers may outlive static teardown
    return *t;
  }

  void help() {
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      if (closed_) break;
      auto a = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      // Nobody holds it but the queue once the walk has gone past it.
      if (a.use_count() > 1) read_ahead(*a);
      a.reset();
      lk.lock();
    }
    if (--helpers_ == 0) left_.notify_all();
  }

  void read_ahead(Ahead& a) {
    int s = Ahead::kQueued;
    if (!a.state.compare_exchange_strong(s, Ahead::kRunning, std::memory_order_acq_rel)) return;
    a.frame.path = a.path;
    a.frame.fd = Fd(::open(a.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (a.frame.fd) {
      a.ok = true;
      read_all(a.frame);
      stat_ahead(a.frame, 0, room_);
      a.frame.fd.reset();
      offer(a.frame, true);
    }
    a.state.store(Ahead::kDone, std::memory_order_release);
  }

  const std::uint64_t room_;
  std::atomic<std::size_t> alive_{0};
  std::mutex mu_;
  std::condition_variable wake_, left_;
  std::deque<std::shared_ptr<Ahead>> queue_;
  const unsigned want_;
  unsigned helpers_ = 0;
  bool closed_ = false;
};

// Takes the helper's copy of the subfolder at `item` of `f` when it is complete: true with
// `child` filled. Otherwise the helper is told to leave it alone, or left to finish for nothing.
bool adopt(Frame& f, std::size_t item, Frame& child) {
  while (f.next_kid < f.kids.size() && f.kids[f.next_kid].item < item) f.kids[f.next_kid++].ahead.reset();
  if (f.next_kid >= f.kids.size() || f.kids[f.next_kid].item != item) return false;
  std::shared_ptr<Ahead> a = std::move(f.kids[f.next_kid++].ahead);
  int s = Ahead::kQueued;
  if (a->state.compare_exchange_strong(s, Ahead::kTaken, std::memory_order_acq_rel)) return false;
  if (s != Ahead::kDone || !a->ok) return false;
  child.names = std::move(a->frame.names);
  child.items = std::move(a->frame.items);
  child.kids = std::move(a->frame.kids);
  return true;
}

// The walk: `emit(rel, name, is_dir)` for each entry listed, raw bytes, in walk order.
template <typename Emit>
void walk(std::string_view root, std::uint64_t max, Emit&& emit) {
  if (max == 0 || root.find('\0') != std::string_view::npos) return;
  std::uint64_t count = 0;
  std::string rel;      // the relative path of the entry at hand; each frame owns a prefix
  Prefetch ahead(max);  // outlives the frames, which hold what it read
  std::vector<Frame> stack;
  stack.reserve(16);
  {
    // The root as sent: a link to a folder is followed, and it is never pruned.
    Frame top;
    top.path = std::string(root);
    top.fd = Fd(::open(top.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.fd) return;
    read_all(top);
    ahead.offer(top, false);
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
      if (adopt(f, at, child)) {
        if (f.depth >= kKeptDepth) f.fd.reset();
        stack.push_back(std::move(child));  // `f` is not used past this point
        continue;
      }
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
        ahead.offer(child, false);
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
