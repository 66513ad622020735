#pragma once

// Stub programs first on PATH, environment changes undone at the end of a test, and child
// processes (plain sleepers and real TCP listeners) that are always ended and reaped.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvel::app::fixture {

// An executable shell script at `path`.
void write_script(const std::filesystem::path& path, const std::string& body);

// Sets (or, with nullopt, removes) a variable for the life of the guard.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// PATH with `dir` in front, for the life of the guard.
class PathFirst : public EnvVar {
 public:
  explicit PathFirst(const std::filesystem::path& dir);
};

// A child process, SIGKILLed and reaped when the object goes unless already reaped.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(o.pid_), reaped_(o.reaped_) { o.pid_ = -1; }
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Waits up to `ms` for the child to end; its wait status, or none while it still runs.
  std::optional<int> wait_for(int ms);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// `sleep` for a long while, under the user `uid` when given (needs root).
Child start_sleeper(std::optional<uid_t> uid = std::nullopt);

// A real listener on `host` port 0: the socket is made here and handed to a sleeping child
// that runs as `dir`/`name` (a link to sleep), so lsof sees a process called `name` listening.
struct Listener {
  Child child;
  std::uint16_t port = 0;
};
Listener start_listener(const std::filesystem::path& dir, const std::string& name,
                        const std::string& host = "127.0.0.1");

}  // namespace corvel::app::fixture
