/*
 * Turns the core lookup's optional folder, searched for from the app's resource dir, into text or
 * a fixed error.
 */
#include <corvel/app/shell_integration.hpp>

#include <corvel/core/shell_integration.hpp>

namespace corvel::app {

std::expected<std::string, std::string> shell_integration_dir(const AppHandle& app) {
  if (auto dir = core::find_shell_integration_dir(app.resource_dir())) return dir->string();
  return std::unexpected(std::string(kShellIntegrationMissing));
}

}  // namespace corvel::app
