/*
 * Saves a variable's value just before its first change, and the destructor writes the saved
 * values back.
 */
#pragma once

// Environment variables of this process set or unset for one scope, and put back after it.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace corvel::testkit {

class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    // Only the first call saves: with X=1, set to 2 and then 3, the destructor still restores 1.
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    // Copied, since setenv may invalidate getenv's pointer; nullopt records an absent variable,
    // which is unset again rather than left empty.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace corvel::testkit
