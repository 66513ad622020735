#pragma once

// Starting external programs: one spawning core shared by the bounded runner of the
// diagnostics (run_with_timeout) and by the runners that wait without a limit
// (git). The program is started with posix_spawnp, without a shell, with an explicit
// argument list; standard input is /dev/null; standard output and standard error go to two
// pipes that are drained together while the program runs, so a program that writes more
// than a pipe holds never blocks; the child leads a new session (no controlling terminal),
// starts with default signal dispositions and an empty signal mask, and inherits no
// descriptor beyond the three standard ones.

#include <corvel/base/spawn.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::app::proc {

// One change of the child's environment: `value` set, or the variable removed (nullopt).
using EnvChange = core::EnvChange;

// A prepared process description.
struct Command {
  // Found on the application's PATH when it holds no "/" (posix_spawnp's rule).
  std::string program;
  // The arguments after the program (argv[0] is the program text itself).
  std::vector<std::string> args;
  // Applied in order to a copy of the application's environment.
  std::vector<EnvChange> env;
  // The child's working directory; none keeps the application's.
  std::optional<std::filesystem::path> cwd;

  Command() = default;
  explicit Command(std::string prog, std::vector<std::string> arguments = {})
      : program(std::move(prog)), args(std::move(arguments)) {}
  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.push_back({std::move(name), std::move(value)});
    return *this;
  }
  Command& remove_env(std::string name) {
    env.push_back({std::move(name), std::nullopt});
    return *this;
  }
  Command& current_dir(std::filesystem::path dir) {
    cwd = std::move(dir);
    return *this;
  }
};

// How long the collect step keeps reading after the program itself has ended (or was
// killed) while a descendant that inherited the pipes keeps them open.
inline constexpr std::chrono::milliseconds kDrainGrace{250};
// The polling period of a run with a limit.
inline constexpr std::chrono::milliseconds kPollPeriod{20};

struct RunOptions {
  // Killed with SIGKILL on the first check at or after the limit; none waits for the end.
  std::optional<std::chrono::milliseconds> limit;
  // After the program has ended, output is read for at most this long. Pipes that a
  // descendant still holds open then go to a background reader that discards the rest, so
  // the descendant (a file manager started by an opener) never meets a closed pipe.
  std::chrono::milliseconds drain_grace = kDrainGrace;
  // Standard output and standard error go to /dev/null instead of pipes (an opener whose
  // output nobody reads).
  bool discard_output = false;
  // Standard output past this many bytes ends the program (SIGKILL) and the run, with
  // `output_cut` set: a reader that refuses anything larger need not hold all of it.
  std::optional<std::size_t> max_stdout = std::nullopt;
};

// The raw result of one run (the spawning core).
struct RawOutput {
  // Set only when starting the program, polling its state or collecting its output failed:
  // the system error's text (core::os_error_text). The byte fields are then empty.
  std::optional<std::string> error;
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The program exited normally (not by a signal); `exit_code` is then its status.
  bool exited = false;
  int exit_code = -1;
  // The signal that ended it, when it did not exit normally.
  int term_signal = 0;
  bool timed_out = false;
  // Output was still arriving (a descendant held the pipes) when the grace period ended.
  bool drain_cut = false;
  // Standard output went past RunOptions::max_stdout; what was read so far is kept.
  bool output_cut = false;

  bool success() const { return !error && exited && exit_code == 0; }
};

RawOutput run(const Command& cmd, const RunOptions& options = {});

// Starts `cmd` without waiting for it (an opener that hands over to a file manager), with
// its standard streams on /dev/null; it is reaped in the background. The error is the
// system's text of why it could not start.
std::expected<void, std::string> start_detached(const Command& cmd);

// The runner's record. Its fields `stdout` and `stderr` are named with a suffix
// because <cstdio> claims the bare names as macros.
struct RunOutput {
  std::string stdout_text;  // lossy UTF-8, Unicode White_Space trimmed at both ends
  std::string stderr_text;
  std::optional<std::string> error;
  bool success = false;
  bool timed_out = false;

  friend bool operator==(const RunOutput&, const RunOutput&) = default;
};

// Runs `cmd` under `limit` (polled every 20 ms, SIGKILL at the limit). Never fails.
RunOutput run_with_timeout(const Command& cmd, std::chrono::milliseconds limit);

// `text` with Unicode White_Space trimmed at both ends when that is not empty, else
// `fallback`.
std::string trimmed_or(std::string_view text, std::string_view fallback);

}  // namespace corvel::app::proc
