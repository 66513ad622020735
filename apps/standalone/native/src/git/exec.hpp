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
};

enum class Access {
  Read,   // only reads the repository: no optional locks, so a status does not rewrite the index
  Write,  // may change the repository
};

struct GitCall {
  std::vector<std::string> args;  // after "git"
  Access access = Access::Read;
  bool no_prompt = false;  // GIT_TERMINAL_PROMPT=0
};

// Runs "git" found on PATH with `call.args` to completion, without a time limit. Every
// child also gets GIT_LITERAL_PATHSPECS=1: the paths we pass are names, never patterns.
// The error is the system's description of why git could not start.
std::expected<Exit, std::string> run(const GitCall& call);

// The common prefix "-C <folder>".
std::vector<std::string> in(const std::filesystem::path& folder, std::vector<std::string> args);

}  // namespace corvel::app::git
