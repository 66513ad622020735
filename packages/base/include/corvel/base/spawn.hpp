#pragma once

// Starting a program cleanly, the one way every part of the system does it: no shell, an
// explicit argument list, default signal dispositions, an empty signal mask and no
// descriptor beyond the three standard ones. What each standard stream gets, the
// environment, the working folder and a session of its own are the caller's choice.

#include <sys/types.h>

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvel::core {

// One change of a child's environment: `value` set, or the variable removed (nullopt).
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

// This process's environment with `changes` applied in order ("NAME=value" entries); a set
// variable goes to the end, in the order of the changes.
std::vector<std::string> environment_with(std::span<const EnvChange> changes);

// What a child's standard stream is: the caller's own, /dev/null (opened read-write), or a
// descriptor of the caller's, copied onto it.
inline constexpr int kInheritStream = -1;
inline constexpr int kNullStream = -2;

struct ChildSpec {
  // argv[0] is the program.
  std::vector<std::string> argv;
  // Find a program without "/" on PATH (posix_spawnp's rule); otherwise it is taken as given.
  bool search_path = false;
  // "NAME=value" entries; none passes this process's environment.
  std::optional<std::vector<std::string>> env;
  // Standard input, output and error: kInheritStream, kNullStream or a descriptor. A given
  // descriptor must not itself be 0, 1 or 2 (see the runner's pipes).
  std::array<int, 3> stdio{kInheritStream, kInheritStream, kInheritStream};
  // The child's working folder; none keeps the caller's.
  std::optional<std::string> cwd;
  // The child leads a new session, without a controlling terminal.
  bool new_session = false;
};

// Starts the child and returns its process id; the caller reaps it. The error is the errno
// value of the failed start (a missing program, a bad working folder, ...).
std::expected<pid_t, int> spawn_child(const ChildSpec& spec);

}  // namespace corvel::core
