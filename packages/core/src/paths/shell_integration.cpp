/*
 * Finds the first candidate folder under the resource folder that holds all three shell startup
 * files.
 */
#include <corvel/core/shell_integration.hpp>

#include <sys/stat.h>

namespace corvel::core {

bool is_shell_integration_dir(const std::filesystem::path& dir) {
  for (const char* name : {".zshrc", ".bashrc", "config.fish"}) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts.
    if (::stat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

std::optional<std::filesystem::path> find_shell_integration_dir(const std::filesystem::path& resource_dir) {
  // An empty base would make the candidates relative to the working folder.
  if (resource_dir.empty()) return std::nullopt;
  for (std::string_view candidate : kShellIntegrationCandidates) {
    std::filesystem::path dir = resource_dir / candidate;
    if (is_shell_integration_dir(dir)) return dir;
  }
  return std::nullopt;
}

}  // namespace corvel::core
