/*
 * Starts a program and returns without waiting for it to finish; failure to start comes back as
 * the system's error text.
 */
#include <corvel/shell/spawn.hpp>

#include <corvel/base/spawn.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <thread>

namespace corvel::shell {

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& extra_env) {
  if (argv.empty()) return std::unexpected(std::string("nothing to start"));
  core::ChildSpec spec;
  spec.argv = argv;
  spec.search_path = true;
  if (!extra_env.empty()) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      // Names are compared with their equals sign, so an extra PATH=/x replaces PATH=/bin but
      // leaves PATHEXT=1 alone.
      for (const auto& x : extra_env)
        if (entry.substr(0, entry.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
      if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    spec.env = std::move(env);
  }
  auto pid = core::spawn_child(spec);
  if (!pid) return std::unexpected(std::string(std::strerror(pid.error())));
  // A child that is never waited for would remain a zombie after exit; its status is discarded.
  std::thread([pid = *pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace corvel::shell
