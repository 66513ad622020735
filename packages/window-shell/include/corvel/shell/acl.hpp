#pragma once

// The permission check of plugin commands. The resolved grants map a full command name
// ("plugin:<plugin>|<command>") to the window label patterns (glob) that may call it, for
// the application's own pages only. Fixed at build time.

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvel::shell {

class Acl {
 public:
  Acl() = default;

  void grant(std::string command, std::string window_pattern);

  // Decides one call. Names without "plugin:" are the application's own commands and need
  // no grant. `from_app_origin` says whether the calling page is one of the application's
  // own (its origin, its main frame); grants cover nothing else.
  std::expected<void, std::string> check(std::string_view command, std::string_view window_label,
                                         bool from_app_origin) const;

  // Every granted command name (each once), sorted.
  std::vector<std::string> granted_commands() const;

 private:
  std::unordered_map<std::string, std::vector<std::string>> grants_;
};

inline constexpr std::string_view kPluginPrefix = "plugin:";

std::string not_allowed_text(std::string_view command);

}  // namespace corvel::shell
