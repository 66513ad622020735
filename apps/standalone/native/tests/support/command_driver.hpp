#pragma once

// Drives build/bin/corvel-command as a child process: one JSON line per call, one answer
// line back; event lines that arrive in between are kept for the test.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvel::app::fixture {

class CommandDriver {
 public:
  // Starts `bin` (corvel-command) with --data `data_dir` and the test's environment, with
  // the NAME=VALUE entries of `env` replacing their namesakes.
  CommandDriver(std::string bin, const std::filesystem::path& data_dir, std::vector<std::string> env = {},
                std::vector<std::string> args = {});
  ~CommandDriver();
  CommandDriver(const CommandDriver&) = delete;

  // One call; returns the whole answer line ({"id","ok"} or {"id","err"}).
  nlohmann::json call(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object());
  // The result of a call that must succeed / the error text of one that must fail (the test
  // fails otherwise).
  nlohmann::json ok(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object());
  std::string err(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object());
  // Sends `line` as it is and returns the next answer line.
  nlohmann::json raw_line(const std::string& line);

  // Events seen so far ({"event","payload"} lines), in arrival order.
  const std::vector<nlohmann::json>& events() const { return events_; }

 private:
  std::optional<nlohmann::json> next_answer();

  pid_t pid_ = -1;
  FILE* in_ = nullptr;   // the child's standard input
  FILE* out_ = nullptr;  // the child's standard output
  int next_id_ = 1;
  std::vector<nlohmann::json> events_;
};

}  // namespace corvel::app::fixture
