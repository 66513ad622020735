#include <corvel/plugin/daemon_client.hpp>

#include <corvel/base/spawn.hpp>
#include <corvel/base/util.hpp>

#include <sys/wait.h>

#include <cerrno>
#include <system_error>

namespace corvel::plugin {

namespace fs = std::filesystem;

std::optional<DaemonOutcome> DaemonClient::start_daemon(const std::string& path) {
  {
    std::lock_guard lk(child_mu_);
    if (daemon_child_) {
      int status = 0;
      pid_t r = ::waitpid(*daemon_child_, &status, WNOHANG);
      if (r < 0) return DaemonFailure{"failed to inspect daemon process status: " + core::os_error_text(errno)};
      // The one started before is still coming up.
      if (r == 0) return std::nullopt;
      daemon_child_.reset();
    }
  }
  auto exe = find_daemon_binary();
  if (!exe) return NoDaemon{};

  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return DaemonFailure{"failed to create daemon socket directory " + parent.string() + ": " +
                           core::os_error_text(ec.value())};
    }
  }

  // The daemon learns the path twice, on its command line and in both variables, so
  // that whatever it starts finds the same socket.
  const core::EnvChange socket_vars[] = {{"CORVELD_SOCKET", path}, {"CORVEL_DAEMON_SOCKET", path}};
  std::string exe_text = exe->string();
  core::ChildSpec spec;
  spec.argv = {exe_text, "--socket", path};
  spec.env = core::environment_with(socket_vars);
  spec.stdio = {core::kNullStream, core::kNullStream, core::kNullStream};
  auto spawned = core::spawn_child(spec);
  if (!spawned)
    return DaemonFailure{"failed to start daemon " + exe_text + ": " + core::os_error_text(spawned.error())};
  const pid_t pid = *spawned;
  std::lock_guard lk(child_mu_);
  daemon_child_ = pid;
  return std::nullopt;
}

}  // namespace corvel::plugin
