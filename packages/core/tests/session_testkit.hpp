#pragma once

// Helpers shared by the tests that run real shells in real sessions: a private HOME, the
// event log of one session, and where the shell-integration scripts and tools live.

#include <corvel/core/session.hpp>
#include <corvel/testkit/wait.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvel::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  explicit TempDir(const char* prefix = "corvel-session") {
    std::string tmpl = (fs::path("/tmp") / (std::string(prefix) + "-XXXXXX")).string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// The repository, as the build names it (a compiler cache may rewrite __FILE__ to a path
// relative to the build folder, which the tests do not run in).
inline fs::path repo_root() {
  return CORVEL_SOURCE_DIR;
}
inline fs::path zdotdir() {
  return repo_root() / "apps" / "standalone" / "zdotdir";
}
// Tools are built next to the tests.
inline fs::path bin_dir() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

// Gives this process (and so every shell it starts) a HOME of its own, with nothing in it
// but what a test puts there.
class PrivateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>("corvel-home");
    ::setenv("HOME", home_->path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_->path / ".local" / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_->path / ".config").c_str(), 1);
    ::unsetenv("ZDOTDIR");
    ::unsetenv("PROMPT_COMMAND");
    ::unsetenv("BASH_ENV");
    ::unsetenv("ENV");
  }
  void TearDown() override { home_.reset(); }
  static fs::path home() { return fs::path(std::getenv("HOME")); }

 private:
  std::unique_ptr<TempDir> home_;
};

inline void write_executable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::size_t count_open_fds() {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// Every event of one session, collected by a thread of its own so the pump never waits on
// the test.
class EventLog {
 public:
  explicit EventLog(core::Receiver<core::SessionEvent> rx) : rx_(std::move(rx)) {
    reader_ = std::thread([this] {
      while (auto ev = rx_.recv()) {
        std::lock_guard lk(mu_);
        events_.push_back(std::move(*ev));
        cv_.notify_all();
      }
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~EventLog() {
    if (reader_.joinable()) reader_.join();
  }

  // Waits until `pred` holds over the events so far; false on timeout.
  bool wait_for(const std::function<bool(const std::vector<core::SessionEvent>&)>& pred,
                std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
  }
  // Waits until at least `n` events of type T have arrived.
  template <typename T>
  bool wait_count(std::size_t n, std::chrono::milliseconds timeout = kPatience) {
    return wait_for([&](const auto& evs) { return count<T>(evs) >= n; }, timeout);
  }
  bool wait_end(std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return ended_; });
  }
  std::vector<core::SessionEvent> snapshot() {
    std::lock_guard lk(mu_);
    return events_;
  }
  template <typename T>
  static std::size_t count(const std::vector<core::SessionEvent>& evs) {
    std::size_t n = 0;
    for (const auto& e : evs) n += std::holds_alternative<T>(e);
    return n;
  }
  template <typename T>
  std::vector<T> all() {
    std::vector<T> out;
    for (const auto& e : snapshot())
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }

 private:
  core::Receiver<core::SessionEvent> rx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::SessionEvent> events_;
  bool ended_ = false;
  std::thread reader_;
};

inline void type(core::Session& s, std::string_view text) {
  std::lock_guard lk(s.pty->writer->mutex());
  ASSERT_TRUE(s.pty->writer->write_all(text));
}

}  // namespace corvel::testkit
