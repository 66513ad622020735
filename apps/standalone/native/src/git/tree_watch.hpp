#pragma once

// A folder tree watched through inotify, with the callback limited to one call per window:
// the first change of a quiet period calls at once, and changes that fall inside the window
// call once more at its end, so the last state is always reported. The callback's own
// doing does not call it again for ever: changes that arrive while it runs call it once
// more, and changes that arrive during that second call are taken as its own echo.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace corvel::app::git {

class TreeWatch {
 public:
  // `partial`: some folders are not watched, because the user's inotify watch limit was
  // reached; their changes go unseen.
  using Callback = std::function<void(bool partial)>;

  // Watches every folder below `root` (one watch per folder, links not followed, new
  // folders added as they appear; none for the object store of `git_dir`, whose every
  // change comes with a change of a ref or the index) and, when `git_dir` lies outside the
  // root, the entries "HEAD" and "index" of that folder. The error names why the root
  // cannot be watched.
  static std::expected<std::unique_ptr<TreeWatch>, std::string> start(
      const std::filesystem::path& root, const std::optional<std::filesystem::path>& git_dir,
      std::chrono::milliseconds window, Callback on_change);
  ~TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  std::size_t watch_count() const { return watch_count_.load(); }
  bool partial() const { return partial_.load(); }

 private:
  struct Dir {
    std::filesystem::path path;
    bool recursive = true;  // false: the git folder, where only HEAD and index count
  };

  TreeWatch(int ifd, int stop_fd, std::chrono::milliseconds window, Callback cb);
  // Adds `dir` and every folder below it; false when the top folder itself was refused.
  bool add_tree(const std::filesystem::path& dir, std::string* error);
  bool add_one(const std::filesystem::path& dir, bool recursive, std::string* error);
  void loop();
  // True when the buffered events hold a change that counts.
  bool take_events(const char* buf, std::size_t len);
  // Reads every queued event; true when one counts.
  bool drain(char* buf, std::size_t size);
  bool skipped(const std::filesystem::path& dir) const;

  int ifd_;
  int stop_fd_;
  std::chrono::milliseconds window_;
  Callback on_change_;
  std::unordered_map<int, Dir> dirs_;  // by watch descriptor; the watch thread's own once started
  std::atomic<std::size_t> watch_count_{0};
  std::atomic<bool> partial_{false};
  std::optional<std::filesystem::path> objects_;  // the object store inside the tree
  std::thread thread_;
};

}  // namespace corvel::app::git
