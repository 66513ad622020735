#include "git/tree_watch.hpp"

#include <corvel/app/text.hpp>
#include <corvel/base/util.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <vector>

namespace corvel::app::git {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

}  // namespace

TreeWatch::TreeWatch(int ifd, int stop_fd, std::chrono::milliseconds window, Callback cb)
    : ifd_(ifd), stop_fd_(stop_fd), window_(window), on_change_(std::move(cb)) {}

std::expected<std::unique_ptr<TreeWatch>, std::string> TreeWatch::start(const fs::path& root,
                                                                        const std::optional<fs::path>& git_dir,
                                                                        std::chrono::milliseconds window,
                                                                        Callback on_change) {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return std::unexpected("Failed to watch " + root.string() + ": " + core::os_error_text(errno));
  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    int e = errno;
    ::close(ifd);
    return std::unexpected("Failed to watch " + root.string() + ": " + core::os_error_text(e));
  }
  std::unique_ptr<TreeWatch> w(new TreeWatch(ifd, stop_fd, window, std::move(on_change)));
  if (git_dir && path_starts_with(*git_dir, root)) w->objects_ = *git_dir / "objects";
  std::string error;
  if (!w->add_tree(root, &error)) return std::unexpected("Failed to watch " + root.string() + ": " + error);
  // A linked worktree's git folder lies elsewhere; git renames HEAD and index into place
  // there, so the folder is watched and its events filtered by name (a watch on the file
  // itself would end with the first rename).
  if (git_dir && !path_starts_with(*git_dir, root)) w->add_one(*git_dir, false, nullptr);
  w->thread_ = std::thread([p = w.get()] { p->loop(); });
  return w;
}

TreeWatch::~TreeWatch() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  ::close(ifd_);
  ::close(stop_fd_);
}

bool TreeWatch::skipped(const fs::path& dir) const {
  return objects_ && path_starts_with(dir, *objects_);
}

bool TreeWatch::add_one(const fs::path& dir, bool recursive, std::string* error) {
  if (partial_.load()) return false;
  int wd = ::inotify_add_watch(ifd_, dir.c_str(), kMask);
  if (wd < 0) {
    int e = errno;
    if (e == ENOSPC) {
      // The user's inotify limit is reached: keep what is watched and say so, here once
      // and to the page with every status.
      partial_.store(true);
      std::cerr << "[corvel] WARN git watcher reached the inotify watch limit; changes below " << dir.string()
                << " and further folders are not seen" << std::endl;
    }
    if (error) *error = core::os_error_text(e);
    return false;
  }
  auto [it, fresh] = dirs_.try_emplace(wd, Dir{dir, recursive});
  if (fresh) {
    watch_count_.fetch_add(1);
  } else if (recursive) {
    it->second = Dir{dir, true};
  }
  return true;
}

bool TreeWatch::add_tree(const fs::path& dir, std::string* error) {
  if (skipped(dir)) return true;
  if (!add_one(dir, true, error)) return false;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // Links are not followed: a link to a folder elsewhere is a file of this tree.
    if (it->is_directory(sec) && !it->is_symlink(sec)) {
      if (skipped(it->path())) {
        it.disable_recursion_pending();
        continue;
      }
      if (!add_one(it->path(), true, nullptr) && partial_.load()) break;
    }
  }
  return true;
}

bool TreeWatch::take_events(const char* buf, std::size_t len) {
  bool changed = false;
  for (std::size_t off = 0; off + sizeof(inotify_event) <= len;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    off += sizeof(inotify_event) + ev->len;
    if (ev->mask & IN_Q_OVERFLOW) {
      changed = true;
      continue;
    }
    auto it = dirs_.find(ev->wd);
    if (it == dirs_.end()) continue;
    if (ev->mask & IN_IGNORED) {
      dirs_.erase(it);
      watch_count_.fetch_sub(1);
      continue;
    }
    std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view{};
    if (!it->second.recursive) {
      if (name == "HEAD" || name == "index") changed = true;
      continue;
    }
    changed = true;
    if (!(ev->mask & IN_ISDIR) || name.empty()) continue;
    fs::path sub = it->second.path / std::string(name);
    if (ev->mask & IN_MOVED_FROM) {
      // A folder that leaves (or changes its name) takes its watches along; they would go on
      // reporting from elsewhere under a stale path. The arrival side adds it afresh.
      for (const auto& [wd, dir] : dirs_) {
        if (dir.recursive && path_starts_with(dir.path, sub)) ::inotify_rm_watch(ifd_, wd);
      }
    } else if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
      add_tree(sub, nullptr);
    }
  }
  return changed;
}

bool TreeWatch::drain(char* buf, std::size_t size) {
  bool changed = false;
  while (true) {
    ssize_t r = ::read(ifd_, buf, size);
    if (r <= 0) break;
    changed = take_events(buf, static_cast<std::size_t>(r)) || changed;
  }
  return changed;
}

void TreeWatch::loop() {
  alignas(inotify_event) char buf[64 * 1024];
  // The first change is never held back.
  Clock::time_point last = Clock::now() - std::chrono::seconds(1);
  bool pending = false;
  // The pending call is owed only to changes that arrived while the callback ran.
  bool pending_echo = false;
  auto call = [&](bool echo) {
    last = Clock::now();
    pending = false;
    pending_echo = false;
    on_change_(partial_.load());
    // What arrived meanwhile may be the callback's own git run (a filter or a hook that
    // writes into the tree): looked at once more, but not again after that second look,
    // or such a repository would be refreshed for ever with nobody editing it.
    if (drain(buf, sizeof buf) && !echo) {
      pending = true;
      pending_echo = true;
    }
  };
  while (true) {
    int timeout = -1;
    if (pending) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(last + window_ - Clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd fds[2] = {{ifd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (n > 0 && fds[1].revents) return;
    bool changed = n > 0 && fds[0].revents && drain(buf, sizeof buf);
    auto now = Clock::now();
    if (changed) {
      if (now - last >= window_) {
        call(false);
        continue;
      }
      pending = true;
      pending_echo = false;
    }
    if (pending && now - last >= window_) call(pending_echo);
  }
}

}  // namespace corvel::app::git
