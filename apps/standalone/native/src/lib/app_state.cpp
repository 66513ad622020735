/*
 * Resolves the application's data directory, where a set data_dir_ wins over the one derived from
 * identifier_, and passes events to the sink, failing when none is set.
 */
#include <corvel/app/app_state.hpp>

#include <corvel/base/paths.hpp>

namespace corvel::app {

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  if (data_dir_) return *data_dir_;
  return core::app_data_dir(identifier_);
}

std::expected<void, std::string> AppHandle::emit(std::string_view event, std::string payload_json) const {
  if (!sink_) return std::unexpected(std::string("no event sink"));
  return sink_(event, std::move(payload_json));
}

}  // namespace corvel::app
