#pragma once

// What the command dispatcher finds beside a call: the application handle (folders of the
// application), the managed database handle and the blocking pool the database commands
// run on. The window shell owns one AppState for the life of the process.

#include <corvel/app/blocking_pool.hpp>
#include <corvel/app/db.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace corvel::app {

inline constexpr const char* kAppIdentifier = "com.tarvo.osmira";

// Delivers one event to every page; the payload is JSON text, passed on as it stands so
// its keys keep their field order. Called from any thread.
using EventSink = std::function<std::expected<void, std::string>(std::string_view event, std::string payload)>;

// The application handle as the native commands see it. Copies share one event sink, so a
// handle kept by a background watcher emits through whatever the window shell installed.
class AppHandle {
 public:
  explicit AppHandle(std::string identifier = kAppIdentifier)
      : identifier_(std::move(identifier)), sink_(std::make_shared<SinkSlot>()) {}
  const std::string& identifier() const { return identifier_; }
  // Resolved on every call, so the environment at the time of the call decides.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;

  void set_event_sink(EventSink sink) const;
  // Fails when no sink is installed or the sink refuses the event.
  std::expected<void, std::string> emit(std::string_view event, std::string payload) const;

 private:
  struct SinkSlot {
    std::mutex mu;
    EventSink sink;
  };
  std::string identifier_;
  std::shared_ptr<SinkSlot> sink_;
};

// One managed value per type, registered once: a second registration keeps the first.
template <typename T>
class Managed {
 public:
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  // nullptr when nothing was registered ("state not managed").
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

struct AppState {
  explicit AppState(AppHandle handle = AppHandle(), BlockingPool::Options pool = {})
      : app(std::move(handle)), blocking_pool(pool) {}

  AppHandle app;
  Managed<Db> db;
  // Last member: destroyed first, so queued jobs are cancelled and running ones joined
  // while the rest of the state is still alive.
  BlockingPool blocking_pool;
};

}  // namespace corvel::app
