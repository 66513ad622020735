#pragma once

// The application database: one SQLite connection behind one lock, opened once at start-up
// and brought to the current schema version.

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

  // A write made durable by a group commit. Writes that arrive while another caller is
  // committing wait, and then run together in one transaction, each inside a savepoint of
  // its own (a failing write is rolled back alone), and every caller returns once that
  // transaction is committed: concurrent writers share one commit instead of queueing for
  // one each. `f` must not begin or end a transaction itself. An exception from `f` is
  // rethrown to its own caller only.
  using WriteFn = std::function<std::expected<void, std::string>(sqlite3*)>;
  std::expected<void, std::string> write(WriteFn f);

 private:
  explicit Db(sqlite3* conn);

  struct PendingWrite;
  void commit_group(std::vector<PendingWrite*>& group);

  std::mutex mu_;
  sqlite3* conn_;

  // Write-ahead-log checkpoints run on a thread with a connection of its own: a checkpoint
  // syncs the database file, and on the writers' connection every write queued behind it.
  class Checkpointer;
  std::unique_ptr<Checkpointer> checkpointer_;

  std::mutex group_mu_;
  std::condition_variable group_cv_;
  std::vector<PendingWrite*> waiting_;  // writes for the next group
  bool committing_ = false;             // a caller is running a group
};

// The schema version of an open connection: the largest recorded migration, 0 when none
// is recorded or the version table cannot be read.
std::int64_t current_schema_version(sqlite3* conn);

}  // namespace corvel::app
