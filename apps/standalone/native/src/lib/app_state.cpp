#include <corvel/app/app_state.hpp>

#include <corvel/core/paths.hpp>

namespace corvel::app {

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  return core::app_data_dir(identifier_);
}

void AppHandle::set_event_sink(EventSink sink) const {
  std::lock_guard lk(sink_->mu);
  sink_->sink = std::move(sink);
}

std::expected<void, std::string> AppHandle::emit(std::string_view event, std::string payload) const {
  EventSink sink;
  {
    std::lock_guard lk(sink_->mu);
    sink = sink_->sink;
  }
  if (!sink) return std::unexpected(std::string("no event listener is installed"));
  return sink(event, std::move(payload));
}

}  // namespace corvel::app
