#pragma once

// Small RAII helpers over SQLite's C API for this library's own statements.

#include <corvel/app/db.hpp>

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvel::app::sql {

inline DbError last_error(sqlite3* conn, int rc) {
  const char* msg = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
  return DbError{rc, msg ? msg : sqlite3_errstr(rc)};
}

// Runs a batch of statements (no parameters).
std::expected<void, DbError> exec(sqlite3* conn, const char* sql);

// Keeps the statements prepared on `conn` for its later users (a connection whose use is
// serialised, as the Db's is under its lock): preparing costs more than a simple write.
void enable_statement_cache(sqlite3* conn);
// Finalizes them; call before closing the connection.
void drop_statement_cache(sqlite3* conn);

class Stmt {
 public:
  // A statement of its own, or on a caching connection the kept one for this text when no
  // other Stmt is using it; either way it starts reset, with no bindings.
  static std::expected<Stmt, DbError> prepare(sqlite3* conn, std::string_view sql);

  Stmt(Stmt&& o) noexcept
      : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)), in_use_(std::exchange(o.in_use_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  std::expected<void, DbError> bind_text(int idx, std::string_view v);
  std::expected<void, DbError> bind_i64(int idx, std::int64_t v);
  std::expected<void, DbError> bind_null(int idx);
  std::expected<void, DbError> bind_opt_text(int idx, const std::optional<std::string>& v) {
    return v ? bind_text(idx, *v) : bind_null(idx);
  }
  std::expected<void, DbError> bind_opt_i64(int idx, std::optional<std::int64_t> v) {
    return v ? bind_i64(idx, *v) : bind_null(idx);
  }

  // true: a row is ready; false: the statement is done.
  std::expected<bool, DbError> step();
  // Steps a statement that returns no rows to completion.
  std::expected<void, DbError> run();

  // Typed column readers; a value of another storage class, or NULL where a value is
  // required, is an error that names the column.
  std::expected<std::string, DbError> text(int col) const;
  std::expected<std::optional<std::string>, DbError> opt_text(int col) const;
  std::expected<std::int64_t, DbError> i64(int col) const;
  std::expected<std::optional<std::int64_t>, DbError> opt_i64(int col) const;

  sqlite3* conn() const { return conn_; }

 private:
  Stmt(sqlite3* conn, sqlite3_stmt* stmt, bool* in_use = nullptr) : conn_(conn), stmt_(stmt), in_use_(in_use) {}
  DbError column_error(int col, const char* expected) const;

  sqlite3* conn_;
  sqlite3_stmt* stmt_;
  bool* in_use_;  // the kept statement's flag, or null for a statement of its own
};

}  // namespace corvel::app::sql
