#pragma once

// A folder tree watched through inotify, with the callback limited to one call per window:
// the first change of a quiet period calls at once, and changes that fall inside the window
// call once more at its end, so the last state is always reported.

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
  using Callback = std::function<void()>;

  // Watches every folder below `root` (one watch per folder, links not followed, new
  // folders added as they appear) and, when `git_dir` lies outside the root, the entries
  // "HEAD" and "index" of that folder. The error names why the root cannot be watched.
  static std::expected<std::unique_ptr<TreeWatch>, std::string> start(
      const std::filesystem::path& root, const std::optional<std::filesystem::path>& git_dir,
      std::chrono::milliseconds window, Callback on_change);
  ~TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  std::size_t watch_count() const { return watch_count_.load(); }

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

  int ifd_;
  int stop_fd_;
  std::chrono::milliseconds window_;
  Callback on_change_;
  std::unordered_map<int, Dir> dirs_;  // by watch descriptor; the watch thread's own once started
  std::atomic<std::size_t> watch_count_{0};
  bool out_of_watches_ = false;
  std::thread thread_;
};

}  // namespace corvel::app::git
