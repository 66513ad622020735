#include <corvel/app/app_state.hpp>

#include <corvel/core/paths.hpp>

namespace corvel::app {

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  return core::app_data_dir(identifier_);
}

}  // namespace corvel::app
