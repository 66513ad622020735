#include <corvel/shell/spawn.hpp>

#include <corvel/base/spawn.hpp>

#include <sys/wait.h>

#include <cstring>
#include <thread>

namespace corvel::shell {

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("nothing to start"));
  core::ChildSpec spec;
  spec.argv = argv;
  spec.search_path = true;
  auto pid = core::spawn_child(spec);
  if (!pid) return std::unexpected(std::string(std::strerror(pid.error())));
  std::thread([pid = *pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace corvel::shell
