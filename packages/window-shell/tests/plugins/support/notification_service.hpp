#pragma once

// A private session bus (dbus-daemon with no service folders, so nothing installed on the
// machine starts on it) and a fake desktop notification service on it that records what it is
// sent. Used by the notification plugin's tests and by the application's end-to-end drive.

#include <glib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace corvel::shell::testing {

// dbus-daemon on its own, for one test; its address goes to DBUS_SESSION_BUS_ADDRESS.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
  std::string address_;
};

struct Received {
  std::string app, summary, body, sound, desktop_entry;
};

// The desktop's notification service, as far as the plugin uses it.
class FakeNotificationService {
 public:
  explicit FakeNotificationService(const std::string& address);
  ~FakeNotificationService();
  FakeNotificationService(const FakeNotificationService&) = delete;
  FakeNotificationService& operator=(const FakeNotificationService&) = delete;
  std::vector<Received> received();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  GMainLoop* loop_ = nullptr;
  GMainContext* ctx_ = nullptr;
  std::vector<Received> received_;
  std::thread thread_;
};

}  // namespace corvel::shell::testing
