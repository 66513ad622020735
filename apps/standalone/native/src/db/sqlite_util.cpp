/*
 * Wraps SQLite statements so that they are released on scope exit and report failures as DbError
 * values. On a connection with caching enabled, prepare() lends out a compiled statement kept
 * under its SQL text, and the destructor resets it and hands it back. Otherwise the Stmt owns its
 * statement and finalizes it. Callers bind, then step() or run(), then read columns while a row is
 * current.
 */
#include "sqlite_util.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace corvel::app::sql {

std::expected<void, DbError> exec(sqlite3* conn, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(conn, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  // The message is copied into the DbError before SQLite's buffer is freed, and the error code is
  // read before another call on the connection can replace it.
  DbError e{sqlite3_extended_errcode(conn), err ? err : sqlite3_errstr(rc)};
  sqlite3_free(err);
  return std::unexpected(std::move(e));
}

namespace {

// stmt stays null until a compile for this text succeeds.
struct KeptStmt {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// Caching connections and their kept statements by text. Nodes never move, so a Stmt may
// hold a pointer to its entry's flag; an entry's flag and statement are used only by the
// connection's serialised user, the maps themselves under `g_cache_mu`.
std::mutex g_cache_mu;
std::unordered_map<sqlite3*, std::unordered_map<std::string, KeptStmt>> g_caches;

}  // namespace

void enable_statement_cache(sqlite3* conn) {
  std::lock_guard lk(g_cache_mu);
  g_caches.try_emplace(conn);
}

// No Stmt from this cache may still be alive, since its destructor would use the finalized
// statement and the erased flag. The entry must go before the connection closes, or a new
// connection at the same address would find the old statements.
void drop_statement_cache(sqlite3* conn) {
  std::lock_guard lk(g_cache_mu);
  auto it = g_caches.find(conn);
  if (it == g_caches.end()) return;
  for (auto& [text, kept] : it->second) sqlite3_finalize(kept.stmt);
  g_caches.erase(it);
}

// Entries are kept per exact text until the cache is dropped, so values belong in bindings: text
// built around values would add an entry for each one. If the kept statement is in use, as with
// nested use of the same SQL, the caller gets a separate one.
std::expected<Stmt, DbError> Stmt::prepare(sqlite3* conn, std::string_view sql) {
  KeptStmt* kept = nullptr;
  {
    std::lock_guard lk(g_cache_mu);
    if (auto c = g_caches.find(conn); c != g_caches.end()) {
      KeptStmt& entry = c->second.try_emplace(std::string(sql)).first->second;
      if (!entry.in_use) kept = &entry;
    }
  }
  if (kept && kept->stmt) {
    kept->in_use = true;
    return Stmt(conn, kept->stmt, &kept->in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  // After a failed compile the cache entry keeps its null statement, so the next prepare of this
  // text compiles again.
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(conn, rc));
  }
  if (kept) {
    kept->stmt = stmt;
    kept->in_use = true;
    return Stmt(conn, stmt, &kept->in_use);
  }
  return Stmt(conn, stmt);
}

// A moved-from Stmt has null for both pointers and ends in the finalize branch, where null does
// nothing.
Stmt::~Stmt() {
  if (!in_use_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Back to the cache, ready for the next user: an unfinished step ends here as it would
  // with finalize.
  sqlite3_reset(stmt_);
  // Reset alone keeps the bindings, so the next user could otherwise run with values left from
  // this one.
  sqlite3_clear_bindings(stmt_);
  *in_use_ = false;
}

std::expected<void, DbError> Stmt::bind_text(int idx, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so v need not outlive this call.
  int rc = sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(conn_, rc));
  return {};
}

std::expected<void, DbError> Stmt::bind_i64(int idx, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, idx, v);
  if (rc != SQLITE_OK) return std::unexpected(last_error(conn_, rc));
  return {};
}

std::expected<void, DbError> Stmt::bind_null(int idx) {
  int rc = sqlite3_bind_null(stmt_, idx);
  if (rc != SQLITE_OK) return std::unexpected(last_error(conn_, rc));
  return {};
}

std::expected<bool, DbError> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(conn_, rc));
}

// Rows, if there are some, are stepped over and dropped.
std::expected<void, DbError> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

namespace {
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}
}  // namespace

// Code -1 marks a mismatch found here and not by SQLite, as its result codes are not negative.
DbError Stmt::column_error(int col, const char* expected) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return DbError{-1, std::string("invalid column type ") + type_name(sqlite3_column_type(stmt_, col)) + " at index " +
                         std::to_string(col) + " (" + (name ? name : "?") + "), expected " + expected};
}

std::expected<std::string, DbError> Stmt::text(int col) const {
  // The type is checked before the value is fetched, because SQLite would otherwise convert it: an
  // integer 12 would come back as "12".
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(column_error(col, "Text"));
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The byte count is read after the text, and building the string from it keeps embedded NULs.
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

std::expected<std::optional<std::string>, DbError> Stmt::opt_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = text(col);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

// No conversion from other types: a column holding the text "12" is an error, not 12.
std::expected<std::int64_t, DbError> Stmt::i64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(column_error(col, "Integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

std::expected<std::optional<std::int64_t>, DbError> Stmt::opt_i64(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>{};
  auto v = i64(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

}  // namespace corvel::app::sql
