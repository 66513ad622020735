#pragma once

// A private HOME and XDG_DATA_HOME per test, and small helpers over raw SQLite files.

#include <corvel/app/app_state.hpp>
#include <corvel/app/dispatcher.hpp>

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>

namespace corvel::app::fixture {

// An environment variable's value, and putting one back as it was (unset when it was none).
std::optional<std::string> getenv_opt(const char* name);
void restore(const char* name, const std::optional<std::string>& v);

class TempEnv {
 public:
  TempEnv();
  ~TempEnv();
  TempEnv(const TempEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  // The application data folder under this environment.
  std::filesystem::path app_dir() const { return data_home() / kAppIdentifier; }
  std::filesystem::path db_file() const { return app_dir() / "corvel.db"; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_home_, old_xdg_;
};

// A raw connection for preparing and inspecting database files.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file, bool read_only = false);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  void exec(const std::string& sql);
  // The first column of the first row as text ("" for none/NULL).
  std::string scalar(const std::string& sql);
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Dispatches with a JSON argument text and waits; fails the test when not handled.
InvokeReply call(AppState& state, std::string_view name, std::string_view args_json = "{}");

void write_file(const std::filesystem::path& p, std::string_view bytes);
std::string read_file(const std::filesystem::path& p);
unsigned file_mode(const std::filesystem::path& p);

}  // namespace corvel::app::fixture
