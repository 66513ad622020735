#pragma once

// Watching repositories for the page: "git:status-changed" carries a repository's fresh
// GitStatus whenever its files or its git folder change, at most once per 250 ms per
// repository. One watcher per repository, shared through a reference count.

#include <corvel/app/app_state.hpp>
#include <corvel/app/git.hpp>

#include <cstddef>

namespace corvel::app {

inline constexpr std::string_view kGitStatusChanged = "git:status-changed";
// Added, true, to the status of a repository whose watch misses folders (the inotify
// watch limit was reached); absent otherwise.
inline constexpr std::string_view kWatchPartialKey = "watch_partial";

// The status of the repository that holds `path`, from a run of git that started after this
// call. Callers of one repository (the watcher, the page's refreshes) share runs: one runs
// at a time, and every request that arrives meanwhile is answered by the one next run.
GitStatus shared_repo_status(std::string_view path);

std::expected<void, std::string> emit_git_status_changed(const AppHandle& app, const GitStatus& status);

// Every successful watch emits the current status at once, also when it joins a watcher.
GitResult<void> git_watch(const AppHandle& app, std::string_view path);
GitResult<void> git_unwatch(std::string_view path);

// What the watchers hold, for tests and benchmarks.
struct GitWatchStats {
  std::size_t watchers = 0;        // repositories watched
  std::size_t folder_watches = 0;  // inotify watches over all of them
};
GitWatchStats git_watch_stats();
// The reference count of the repository that holds `path`; 0 when it is not watched.
std::size_t git_watch_refs(std::string_view path);

}  // namespace corvel::app
