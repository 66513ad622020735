/*
 * Builds a child's environment and starts the child through posix_spawn. spawn_child turns the
 * spec into pointer arrays, a list of descriptor and folder actions, and signal attributes, then
 * makes a single spawn call. The arrays borrow the spec's strings, so the spec must stay unchanged
 * until the call returns.
 */
#include <corvel/base/spawn.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <cerrno>

#include <unistd.h>  // environ

namespace corvel::core {

std::vector<std::string> environment_with(std::span<const EnvChange> changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& c : changes) {
    // The "=" keeps a change of PATH from removing PATHEXT. Of several changes to one name, the
    // last wins.
    std::string prefix = c.name + "=";
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(prefix); });
    if (c.value) env.push_back(prefix + *c.value);
  }
  return env;
}

std::expected<pid_t, int> spawn_child(const ChildSpec& spec) {
  if (spec.argv.empty()) return std::unexpected(EINVAL);
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    envp.reserve(spec.env->size() + 1);
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order, so with {5, 0, -1} descriptor 0 would already be a copy of 5
  // when it is copied to 1.
  for (int fd = 0; fd <= 2; ++fd) {
    int from = spec.stdio[static_cast<std::size_t>(fd)];
    if (from == kNullStream)
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    else if (from >= 0)
      posix_spawn_file_actions_adddup2(&actions, from, fd);
  }
  // This must follow the copies above, or their source descriptors would be closed first.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

  // A child must not inherit what this process ignores or blocks (SIGPIPE, the signals a
  // runtime thread masks): a shell or git started that way misbehaves in ways that are hard
  // to trace back here.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags the signal sets stored above would be ignored.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  // An `env` that is set but empty gives the child an empty environment, not this process's.
  char* const* env = spec.env ? envp.data() : environ;
  int rc = spec.search_path ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env)
                            : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace corvel::core
