#pragma once

// What the command dispatcher finds beside a call: the application handle (folders of the
// application), the managed database handle and the blocking pool the database commands
// run on. The window shell owns one AppState for the life of the process.

#include <corvel/app/blocking_pool.hpp>
#include <corvel/app/db.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace corvel::app {

inline constexpr const char* kAppIdentifier = "com.tarvo.osmira";

// The application handle as the native commands see it.
class AppHandle {
 public:
  explicit AppHandle(std::string identifier = kAppIdentifier, std::filesystem::path resource_dir = {})
      : identifier_(std::move(identifier)), resource_dir_(std::move(resource_dir)) {}
  const std::string& identifier() const { return identifier_; }
  // The shipped read-only files (shell-integration scripts); empty when there are none.
  const std::filesystem::path& resource_dir() const { return resource_dir_; }
  // Resolved on every call, so the environment at the time of the call decides.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;

 private:
  std::string identifier_;
  std::filesystem::path resource_dir_;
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
