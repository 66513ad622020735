#include "git/exec.hpp"

#include <corvel/core/util.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace corvel::app::git {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool overridden(const char* entry, const std::vector<std::string>& ours) {
  for (const auto& o : ours) {
    auto eq = o.find('=');
    if (std::strncmp(entry, o.data(), eq + 1) == 0) return true;
  }
  return false;
}

std::vector<std::string> child_env(const GitCall& call) {
  std::vector<std::string> ours{"GIT_LITERAL_PATHSPECS=1"};
  if (call.access == Access::Read) ours.emplace_back("GIT_OPTIONAL_LOCKS=0");
  if (call.no_prompt) ours.emplace_back("GIT_TERMINAL_PROMPT=0");
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (!overridden(*e, ours)) env.emplace_back(*e);
  }
  for (auto& o : ours) env.push_back(std::move(o));
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  p.reserve(strings.size() + 1);
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Drains both pipes together, so a child that fills one while we wait on the other never
// stalls.
void drain(Fd& out, Fd& err, Exit& exit) {
  std::array<char, 65536> buf;
  while (out.fd >= 0 || err.fd >= 0) {
    pollfd fds[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out : err;
      ssize_t r = ::read(fd.fd, buf.data(), buf.size());
      if (r > 0) {
        (i == 0 ? exit.out : exit.err).append(buf.data(), static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
}

}  // namespace

std::vector<std::string> in(const std::filesystem::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", folder.string()});
  return args;
}

std::expected<Exit, std::string> run(const GitCall& call) {
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (call.capture) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(core::os_error_text(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return std::unexpected(core::os_error_text(e));
    }
  }
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]), err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (call.capture) {
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  auto env = child_env(call);
  auto argv_p = pointers(argv);
  auto env_p = pointers(env);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "git", &fa, &attr, argv_p.data(), env_p.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(core::os_error_text(rc));

  out_w.reset();
  err_w.reset();
  Exit exit;
  drain(out_r, err_r, exit);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(core::os_error_text(errno));
  }
  exit.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return exit;
}

}  // namespace corvel::app::git
