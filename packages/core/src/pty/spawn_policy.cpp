// The spawn policy: which shell, which arguments, which environment and which working folder
// a session starts with, read from this process's environment and the file system; nothing here
// touches a terminal or a process.

#include <corvel/base/util.hpp>
#include <corvel/core/spawn_policy.hpp>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include <unistd.h>  // environ

namespace corvel::core {
namespace {

// A variable set to nothing comes back as an empty string, not as nullopt.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;  // set but not Unicode counts as unset
  return s;
}

// realpath follows links and fails if the path doesn't exist, so a result named something real at
// the time of the call.
std::optional<std::string> canonicalize(const std::string& path) {
  // c_str() ends at the first NUL, so realpath would otherwise resolve a shorter path than the
  // string holds.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool is_directory(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join_path(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// Whether a caller pair can go into the child's environment at all: "BASH_ENV=/x" as a
// name would otherwise become the entry BASH_ENV=/x=… and set a refused variable.
bool is_usable_env_pair(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return value.find('\0') == std::string::npos;
}

}  // namespace

// Later steps overwrite earlier ones, so their order decides who wins: the inherited environment,
// the fixed PATH and terminal settings, the caller's pairs, the zsh redirection, and last the
// shell.
std::map<std::string, std::string> child_environment(const SpawnOpts& opts, const std::string& shell) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    // The split is at the first '=', so A=b=c gives the name A and the value b=c; an entry without
    // a name is dropped.
    if (eq == std::string_view::npos || eq == 0) continue;
    env.insert_or_assign(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }

  auto home = env_text("HOME");
  // Order is precedence here, and push_path_entry keeps the first place of a duplicate: an
  // inherited /usr/local/bin stays where the fixed list put it.
  std::vector<std::string> path;
  if (home) {
    push_path_entry(path, *home + "/.local/bin");
    push_path_entry(path, *home + "/.cargo/bin");
  }
  for (const char* p : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin"})
    push_path_entry(path, p);
  if (auto inherited = env_text("PATH")) {
    std::size_t start = 0;
    while (start <= inherited->size()) {
      auto colon = inherited->find(':', start);
      if (colon == std::string::npos) colon = inherited->size();
      // Empty entries, which in a PATH mean the current folder, are left out: "/a::/b" adds /a,
      // skips the gap at index 3, then adds /b.
      if (colon > start) push_path_entry(path, inherited->substr(start, colon - start));
      start = colon + 1;
    }
  }
  for (const char* p : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) push_path_entry(path, p);
  std::string joined;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) joined.push_back(':');
    joined += path[i];
  }
  env.insert_or_assign("PATH", joined);

  env.insert_or_assign("TERM", "xterm-256color");
  env.insert_or_assign("COLORTERM", "truecolor");
  env.insert_or_assign("PROMPT", "%1~ %# ");
  // PROMPT is written in zsh's prompt syntax and PS1 in bash's, so each shell finds one it
  // understands.
  env.insert_or_assign("PS1", "\\W \\$ ");

  for (const auto& [name, value] : opts.env) {
    // A refused or malformed pair is skipped without an error, and the spawn goes on with the
    // rest.
    if (is_refused_env_name(name) || !is_usable_env_pair(name, value)) continue;
    env.insert_or_assign(name, value);
  }

  if (opts.zdotdir) {
    std::string home_val = home.value_or("");
    // The user's own value is read from this process, because the entry in the map is replaced on
    // the next line; without one, HOME stands in, which is where zsh itself would look.
    std::string user_zdotdir = env_text("ZDOTDIR").value_or(home_val);
    env.insert_or_assign("ZDOTDIR", *opts.zdotdir);
    env.insert_or_assign("CORVEL_USER_ZDOTDIR", user_zdotdir);
    env.insert_or_assign("CORVEL_USER_HOME", home_val);
    if (home) env.insert_or_assign("HISTFILE", join_path(*home, ".zsh_history"));
  }

  // Set after the caller's pairs, so SHELL names the shell that is really started.
  env.insert_or_assign("SHELL", shell);
  env.insert_or_assign("CORVEL_COMPACT_PROMPT", "1");
  return env;
}

// Entries are compared as plain text, so /bin and /bin/ count as two.
void push_path_entry(std::vector<std::string>& list, const std::string& entry) {
  for (const auto& e : list)
    if (e == entry) return;
  list.push_back(entry);
}

// A name is refused on one of the prefixes or on an exact match with the table; case counts, as it
// does in the environment itself.
bool is_refused_env_name(std::string_view name) {
  static constexpr std::string_view kRefused[] = {
      "ENV",
      "PS1",
      "PATH",
      "ZDOTDIR",
      "RUBYOPT",
      "BASH_ENV",
      "PERL5OPT",
      "LD_PRELOAD",
      "NODE_OPTIONS",
      "PYTHONSTARTUP",
      "SSH_AUTH_SOCK",
      "PROMPT_COMMAND",
      "LD_LIBRARY_PATH",
      "GIT_SSH_COMMAND",
      "CORVEL_USER_HOME",
      "CORVEL_USER_ZDOTDIR",
      "CORVEL_COMPACT_PROMPT",
  };
  // Bash imports every BASH_FUNC_<name>%% entry as a function definition: a caller could
  // replace `ls` or `cd` with its own code, which is what BASH_ENV is refused for.
  if (name.starts_with("DYLD_") || name.starts_with("LD_") || name.starts_with("BASH_FUNC_")) return true;
  for (auto r : kRefused)
    if (name == r) return true;
  return false;
}

// A requested shell replaces SHELL even when it is unusable: an empty or relative request leads to
// kFallbackShell, not to SHELL.
std::string choose_shell(const std::optional<std::string>& requested) {
  std::string candidate;
  if (requested)
    candidate = *requested;
  else if (auto sh = env_text("SHELL"))
    candidate = *sh;
  else
    candidate = std::string(kFallbackShell);

  if (candidate.empty() || candidate[0] != '/') return std::string(kFallbackShell);
  // The allowed list is matched against the path with its links resolved, and that path is
  // returned. One that can't be resolved is compared as written.
  std::string resolved = canonicalize(candidate).value_or(candidate);
  if (!is_valid_utf8(resolved)) return std::string(kFallbackShell);
  for (auto allowed : kAllowedShells)
    if (resolved == allowed) return resolved;
  return std::string(kFallbackShell);
}

// The first argument is the full path, because spawn_on_terminal uses argv[0] as the program to
// run. /usr/bin/zsh gives that path and -i; other shells get no option.
std::vector<std::string> shell_args(const std::string& shell) {
  std::vector<std::string> args{shell};
  auto slash = shell.rfind('/');
  std::string_view last =
      slash == std::string::npos ? std::string_view(shell) : std::string_view(shell).substr(slash + 1);
  if (last == "zsh") args.emplace_back("-i");
  return args;
}

// Tries the requested folder, then HOME, then "/"; an unusable request is passed over without an
// error. The request comes back resolved, HOME as it was written.
std::string choose_cwd(const std::string& requested) {
  if (!requested.empty()) {
    if (auto canon = canonicalize(requested); canon && is_directory(*canon)) return *canon;
  }
  if (auto home = env_text("HOME"); home && is_directory(*home)) return *home;
  return "/";
}

// The shell is settled first, since both the arguments and the SHELL variable are derived from it.
// The environment comes from a map, so each name appears once in plan.env.
SpawnPlan plan_spawn(const SpawnOpts& opts) {
  SpawnPlan plan;
  plan.shell = choose_shell(opts.shell);
  plan.args = shell_args(plan.shell);
  for (auto& [k, v] : child_environment(opts, plan.shell)) plan.env.push_back(k + "=" + v);
  plan.cwd = choose_cwd(opts.cwd);
  return plan;
}

}  // namespace corvel::core
