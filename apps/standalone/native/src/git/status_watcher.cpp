// The table of repository watchers behind git_watch / git_unwatch: one watcher per
// canonical repository root, shared through a reference count.

#include <corvel/app/dispatcher.hpp>
#include <corvel/app/git_watch.hpp>

#include <corvel/app/text.hpp>

#include "git/text.hpp"
#include "git/tree_watch.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace corvel::app {

namespace fs = std::filesystem;

namespace {

constexpr auto kWindow = std::chrono::milliseconds(250);

struct Entry {
  std::unique_ptr<git::TreeWatch> watch;
  std::size_t refs = 0;
};

struct Table {
  std::mutex mu;
  std::map<fs::path, Entry> entries;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: watcher threads may outlive static teardown
  return *t;
}

// The status runs of each repository, by the bytes of its canonical root.
struct StatusRuns {
  struct Slot {
    bool running = false;
    std::uint64_t started = 0;
    std::uint64_t finished = 0;
    GitStatus last;
    std::size_t users = 0;
  };
  std::mutex mu;
  std::condition_variable done;
  std::map<std::string, Slot> slots;
};

StatusRuns& status_runs() {
  static StatusRuns* r = new StatusRuns;  // never destroyed, as the table
  return *r;
}

GitStatus status_of_root(const std::string& key) {
  auto& runs = status_runs();
  std::unique_lock lk(runs.mu);
  StatusRuns::Slot& slot = runs.slots[key];
  ++slot.users;
  // A run that is already going may have read the repository before what this request is
  // about: only one that starts after it answers it.
  const std::uint64_t wanted = slot.started + 1;
  while (slot.finished < wanted) {
    if (slot.running) {
      runs.done.wait(lk);
      continue;
    }
    slot.running = true;
    const std::uint64_t run = ++slot.started;
    lk.unlock();
    GitStatus status;
    try {
      status = repo_status(key);
    } catch (...) {
      lk.lock();
      slot.running = false;
      --slot.users;
      if (slot.users == 0) runs.slots.erase(key);
      runs.done.notify_all();
      throw;
    }
    lk.lock();
    slot.last = std::move(status);
    slot.finished = run;
    slot.running = false;
    runs.done.notify_all();
  }
  GitStatus out = slot.last;
  if (--slot.users == 0) runs.slots.erase(key);
  return out;
}

// A watch that could not take in every folder says so with each status, so the page can
// tell the person that the status may be stale.
void emit_status_of(const AppHandle& app, const std::string& key, bool partial) {
  auto payload = to_json(status_of_root(key));
  if (partial) payload[std::string(kWatchPartialKey)] = true;
  (void)app.emit(kGitStatusChanged, json_text(payload));
}

}  // namespace

GitStatus shared_repo_status(std::string_view path) {
  auto root = find_repo_root(path);
  if (!root) return GitStatus{};
  return status_of_root(git::canonical_or_self(*root).native());
}

std::expected<void, std::string> emit_git_status_changed(const AppHandle& app, const GitStatus& status) {
  return app.emit(kGitStatusChanged, json_text(to_json(status)));
}

GitResult<void> git_watch(const AppHandle& app, std::string_view path) {
  auto root = find_repo_root(path);
  if (!root) {
    (void)emit_git_status_changed(app, GitStatus{});
    return {};
  }
  fs::path key = git::canonical_or_self(*root);
  // The root's own bytes name it to git (its text for the page may have lost some).
  std::string key_text = key.native();
  auto& t = table();
  {
    std::lock_guard lk(t.mu);
    if (auto it = t.entries.find(key); it != t.entries.end()) {
      ++it->second.refs;
      emit_status_of(app, key_text, it->second.watch && it->second.watch->partial());
      return {};
    }
  }
  auto watch = git::TreeWatch::start(*root, resolve_git_dir(*root), kWindow,
                                     [app, key_text](bool partial) { emit_status_of(app, key_text, partial); });
  if (!watch) return std::unexpected(watch.error());
  emit_status_of(app, key_text, (*watch)->partial());
  std::unique_ptr<git::TreeWatch> surplus;
  {
    std::lock_guard lk(t.mu);
    auto& e = t.entries[key];
    // Another watch of the same repository may have been stored meanwhile: its share counts
    // too, and one watcher is enough.
    if (e.watch) {
      surplus = std::move(*watch);
    } else {
      e.watch = std::move(*watch);
    }
    ++e.refs;
  }
  return {};
}

GitResult<void> git_unwatch(std::string_view path) {
  auto root = find_repo_root(path);
  if (!root) return {};
  fs::path key = git::canonical_or_self(*root);
  std::unique_ptr<git::TreeWatch> gone;
  auto& t = table();
  {
    std::lock_guard lk(t.mu);
    auto it = t.entries.find(key);
    if (it == t.entries.end()) return {};
    if (it->second.refs <= 1) {
      gone = std::move(it->second.watch);
      t.entries.erase(it);
    } else {
      --it->second.refs;
    }
  }
  return {};
}

GitWatchStats git_watch_stats() {
  auto& t = table();
  std::lock_guard lk(t.mu);
  GitWatchStats s;
  s.watchers = t.entries.size();
  for (const auto& [k, e] : t.entries) s.folder_watches += e.watch ? e.watch->watch_count() : 0;
  return s;
}

std::size_t git_watch_refs(std::string_view path) {
  auto root = find_repo_root(path);
  if (!root) return 0;
  auto& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.entries.find(git::canonical_or_self(*root));
  return it == t.entries.end() ? 0 : it->second.refs;
}

}  // namespace corvel::app
