#pragma once

// The application database: one SQLite connection behind one lock, opened once at start-up
// and brought to the current schema version.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace corvel::app {

inline constexpr std::int64_t kSchemaVersion = 6;
inline constexpr int kBusyTimeoutMs = 5000;

// A failure of the database layer. `code` is SQLite's extended result code, or -1 for a
// failure found by our own code (a row of the wrong shape, a path SQLite cannot take).
struct DbError {
  int code = 0;
  std::string message;
};

// The error's display text: SQLite's own message for failures inside SQLite.
std::string db_error_string(const DbError& err);

class Db {
 public:
  // Creates the file's folder when missing, opens the connection, applies the pragmas and
  // runs every migration above the file's current version, each in its own transaction.
  static std::expected<std::unique_ptr<Db>, DbError> open(const std::filesystem::path& path);

  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Runs `f(connection)` under the lock. The lock is a plain mutex released by the guard,
  // so an operation that throws leaves it free and usable for the next caller.
  template <typename F>
  decltype(auto) with_conn(F&& f) {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(conn_);
  }

 private:
  explicit Db(sqlite3* conn) : conn_(conn) {}

  std::mutex mu_;
  sqlite3* conn_;
};

// The schema version of an open connection: the largest recorded migration, 0 when none
// is recorded or the version table cannot be read.
std::int64_t current_schema_version(sqlite3* conn);

}  // namespace corvel::app
