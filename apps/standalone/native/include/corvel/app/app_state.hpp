#pragma once

// What the command dispatcher finds beside a call: the application handle (folders of the
// application), the managed database handle, and the blocking pool with the lanes that the
// slow commands run in. The window shell owns one AppState for the life of the process.

#include <corvel/app/blocking_pool.hpp>
#include <corvel/app/command_lanes.hpp>
#include <corvel/app/db.hpp>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::app {

inline constexpr const char* kAppIdentifier = "com.tarvo.osmira";

// Delivers one event to the page (or to whoever drives the commands): the event name and
// the payload as compact JSON text. May be called from any thread.
using EventSink = std::function<std::expected<void, std::string>(std::string_view event, std::string payload_json)>;

// An image the desktop's clipboard holds: its content type ("image/png") and its bytes.
struct ClipboardImage {
  std::string type;
  std::vector<std::uint8_t> bytes;
};
// Asks the clipboard for its image; `done` follows once, none when it holds no image.
using ClipboardImageSource = std::function<void(std::function<void(std::optional<ClipboardImage>)> done)>;

// The application handle as the native commands see it.
class AppHandle {
 public:
  explicit AppHandle(std::string identifier = kAppIdentifier) : identifier_(std::move(identifier)) {}
  // A handle whose application data folder is `data_dir` itself, whatever the environment
  // says (corvel-command --data DIR).
  AppHandle(std::string identifier, std::filesystem::path data_dir)
      : identifier_(std::move(identifier)), data_dir_(std::move(data_dir)) {}
  const std::string& identifier() const { return identifier_; }
  // The shipped read-only files (shell-integration scripts); empty when there are none.
  const std::filesystem::path& resource_dir() const { return resource_dir_; }
  void set_resource_dir(std::filesystem::path dir) { resource_dir_ = std::move(dir); }
  // Resolved on every call, so the environment at the time of the call decides.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;

  // Event emission. Set once, before the first command runs; without a sink an emission is
  // dropped and reported as an error to the emitter.
  void set_event_sink(EventSink sink) { sink_ = std::move(sink); }
  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) const;

  // The desktop clipboard, where there is one (the window shell sets it; corvel-command has
  // none). Set once, before the first command runs.
  void set_clipboard_image_source(ClipboardImageSource source) { clipboard_ = std::move(source); }
  const ClipboardImageSource& clipboard_image_source() const { return clipboard_; }

 private:
  std::string identifier_;
  std::optional<std::filesystem::path> data_dir_;
  EventSink sink_;
  ClipboardImageSource clipboard_;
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

// The database handle. When opening it at start-up failed (a lock held too long, a data
// folder that cannot be written), the next command that needs it opens it again, and so on
// until it succeeds; each failed attempt is that command's error.
class DbSlot {
 public:
  using Opener = std::function<std::expected<std::shared_ptr<Db>, std::string>()>;

  // As Managed<Db>: the first registration stays.
  bool manage(std::shared_ptr<Db> value);
  // The open database, or nullptr; never opens.
  std::shared_ptr<Db> get() const;
  // How to open it again; set by the start-up step before its own first attempt.
  void set_opener(Opener opener);
  // The open database, opened now when it is not; the error is the attempt's own text.
  // Callers that arrive while an attempt runs share its outcome instead of starting
  // another. Without an opener the error is empty: nothing was ever to be opened.
  std::expected<std::shared_ptr<Db>, std::string> need();

 private:
  struct Attempt;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Db> value_;
  Opener opener_;
  std::shared_ptr<Attempt> running_;
};

struct AppState {
  explicit AppState(AppHandle handle = AppHandle(), BlockingPool::Options pool = {})
      : app(std::move(handle)), lanes(blocking_pool), blocking_pool(pool) {}

  AppHandle app;
  DbSlot db;
  // Holds only a reference to the pool until the first post; outlives it, so that what the
  // pool cancels at its end is still answered.
  CommandLanes lanes;
  // Last member: destroyed first, so queued jobs are cancelled and running ones joined
  // while the rest of the state is still alive.
  BlockingPool blocking_pool;
};

}  // namespace corvel::app
