#pragma once

// Starting one git process and collecting what it says. Every git child runs in a session
// of its own with standard input from /dev/null, so nothing it does (a credential helper,
// an ssh host-key question) can reach a terminal and wait there.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvel::app::git {

struct Exit {
  bool success = false;  // exit code 0 (a signal is never success)
  std::string out;       // raw bytes
  std::string err;       // raw bytes
  bool cut = false;      // standard output went past GitCall::max_stdout; git was stopped
};

enum class Access {
  Read,   // only reads the repository: no optional locks, so a status does not rewrite the index
  Write,  // may change the repository
};

struct GitCall {
  std::vector<std::string> args;  // after "git"
  Access access = Access::Read;
  bool no_prompt = false;  // GIT_TERMINAL_PROMPT=0
  // A read that compares the working tree with the index (status): the filter drivers that
  // this repository's own configuration defines are switched off for it.
  std::optional<std::filesystem::path> without_repo_filters = std::nullopt;
  // More standard output than this stops git (Exit::cut).
  std::optional<std::size_t> max_stdout = std::nullopt;
};

// Runs "git" found on PATH with `call.args` to completion, without a time limit. Every
// child also gets GIT_LITERAL_PATHSPECS=1: the paths we pass are names, never patterns.
// A read also runs without the file-system monitor (core.fsmonitor=false): the reads are
// ours, not the user's, and a folder received from elsewhere names its own monitor
// program. The error is the system's description of why git could not start.
std::expected<Exit, std::string> run(const GitCall& call);

// The names of the filter drivers that the repository at `root` defines in its own
// configuration (.git/config, the worktree's file, and what those include). Reading them
// runs nothing; a failure gives none.
std::vector<std::string> repo_filter_drivers(const std::filesystem::path& root);

// The common prefix "-C <folder>".
std::vector<std::string> in(const std::filesystem::path& folder, std::vector<std::string> args);

}  // namespace corvel::app::git
