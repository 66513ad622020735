/*
 * Decides whether a window may run a command. Each grant ties a command name to window-label
 * patterns, and check() looks the command up there. A command without the plugin prefix passes
 * untested; a prefixed one needs both the application's origin and a pattern that fits the label,
 * and is refused otherwise.
 */
#include <corvel/shell/acl.hpp>

#include <fnmatch.h>

#include <algorithm>

namespace corvel::shell {

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

void Acl::grant(std::string command, std::string window_pattern) {
  auto& patterns = grants_[std::move(command)];
  // A command reached through two permission sets grants no more than once.
  if (std::find(patterns.begin(), patterns.end(), window_pattern) == patterns.end())
    patterns.push_back(std::move(window_pattern));
}

std::expected<void, std::string> Acl::check(std::string_view command, std::string_view window_label,
                                            bool from_app_origin) const {
  if (!command.starts_with(kPluginPrefix)) return {};
  if (from_app_origin) {
    auto it = grants_.find(std::string(command));
    if (it != grants_.end()) {
      std::string label(window_label);
      // One fitting pattern is enough; with flags 0, fnmatch lets * match a slash too.
      for (const auto& pattern : it->second)
        if (fnmatch(pattern.c_str(), label.c_str(), 0) == 0) return {};
    }
  }
  return std::unexpected(not_allowed_text(command));
}

std::vector<std::string> Acl::granted_commands() const {
  std::vector<std::string> out;
  out.reserve(grants_.size());
  for (const auto& [name, patterns] : grants_) out.push_back(name);
  // Sorted, so the list does not depend on the map's order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvel::shell
