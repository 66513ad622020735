/*
 * Runs a program with its standard input and output on two pipes and exchanges one JSON object per
 * line with it. A request gets the next id, is written and flushed, and then lines are read until
 * one without an `event` key arrives; event lines met on the way are stored in order. Events are
 * therefore collected only while an answer is awaited. Wrong or absent answers are reported as
 * test failures and yield null or empty text, so the calling test goes on.
 */
#include "support/command_driver.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace corvel::app::fixture {

CommandDriver::CommandDriver(std::string bin, const std::filesystem::path& data_dir, std::vector<std::string> env,
                             std::vector<std::string> args) {
  int to_child[2], from_child[2];
  // Close-on-exec covers all four ends; the dup2 copies at 0 and 1 lose the flag. Without it the
  // child would inherit the write end of its own input and never see that input end.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  std::string data = data_dir.string();
  std::vector<char*> argv{bin.data(), const_cast<char*>("--data"), data.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  for (auto& kv : env) {
    // The `=` stays in the compared prefix: `PATH=/x` removes `PATH=...` but leaves a variable
    // such as `PATH_INFO=...` alone.
    std::string name = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env_s, [&](const std::string& s) { return s.starts_with(name); });
    env_s.push_back(kv);
  }
  // Pointers are taken only once env_s is complete, since adding or erasing strings would move
  // them.
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + bin);
  in_ = ::fdopen(to_child[1], "w");
  out_ = ::fdopen(from_child[0], "r");
}

CommandDriver::~CommandDriver() {
  // Closing the input comes before the wait because it is what tells the child to finish. The wait
  // then lasts up to 500 turns of 10 ms, about 5 seconds, before SIGKILL.
  if (in_) std::fclose(in_);
  if (out_) std::fclose(out_);
  if (pid_ > 0) {
    int status = 0;
    // The tool ends at the end of its input.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<nlohmann::json> CommandDriver::next_answer() {
  // getline allocates this buffer and grows it as needed; the turns of the loop share it, and both
  // returns free it.
  char* line = nullptr;
  size_t cap = 0;
  for (;;) {
    ssize_t n = ::getline(&line, &cap, out_);
    if (n < 0) {
      std::free(line);
      return std::nullopt;
    }
    // With exceptions turned off, bad JSON comes back as a discarded value, so the line can be
    // reported and reading goes on.
    auto j = nlohmann::json::parse(std::string(line, static_cast<std::size_t>(n)), nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "corvel-command printed a line that is not JSON: " << line;
      continue;
    }
    if (j.contains("event")) {
      events_.push_back(std::move(j));
      continue;
    }
    std::free(line);
    return j;
  }
}

nlohmann::json CommandDriver::raw_line(const std::string& line) {
  std::fputs(line.c_str(), in_);
  std::fputc('\n', in_);
  // Without the flush the request could stay in the stdio buffer while both sides wait for each
  // other.
  std::fflush(in_);
  auto a = next_answer();
  if (!a) {
    ADD_FAILURE() << "corvel-command ended without answering " << line;
    return nullptr;
  }
  return *a;
}

nlohmann::json CommandDriver::call(std::string_view cmd, const nlohmann::json& args) {
  int id = next_id_++;
  nlohmann::json line{{"id", id}, {"cmd", std::string(cmd)}, {"args", args}};
  auto a = raw_line(line.dump());
  EXPECT_EQ(a.value("id", nlohmann::json()), id) << a.dump();
  return a;
}

nlohmann::json CommandDriver::ok(std::string_view cmd, const nlohmann::json& args) {
  auto a = call(cmd, args);
  if (!a.contains("ok")) {
    ADD_FAILURE() << cmd << " failed: " << a.dump();
    return nullptr;
  }
  return a["ok"];
}

std::string CommandDriver::err(std::string_view cmd, const nlohmann::json& args) {
  auto a = call(cmd, args);
  if (!a.contains("err") || !a["err"].is_string()) {
    ADD_FAILURE() << cmd << " did not fail: " << a.dump();
    return {};
  }
  return a["err"].get<std::string>();
}

}  // namespace corvel::app::fixture
