#pragma once

// Small fixtures the protocol tests share: a private temporary folder, environment
// variables restored on scope exit, and hex helpers for byte vectors.

#include <corvel/testkit/env.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::protocol::testing {

// A fresh folder under TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sets or unsets variables for one scope and puts the previous values back afterwards.
using corvel::testkit::EnvGuard;

// "00 01 0D" style hex (spaces ignored) to bytes, and back.
std::vector<std::uint8_t> hex(std::string_view text);
std::string to_hex(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> bytes_of(std::string_view text);

}  // namespace corvel::protocol::testing
