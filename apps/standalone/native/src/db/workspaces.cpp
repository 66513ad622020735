/*
 * Stores the workspace list and a key-value table of application state in SQLite. Each database
 * operation runs inside a callback on the Db's connection, prepares its statement, binds, steps,
 * and turns the first DbError into a string for the caller. Workspaces are found by path when
 * opened and by id afterwards, so reopening a path keeps its id. New ids are random UUIDs drawn
 * from a replaceable entropy source, and a failure there is thrown, not returned.
 */
#include <corvel/app/workspaces.hpp>

#include <corvel/base/util.hpp>
#include <corvel/base/uuid.hpp>

#include "row_readers.hpp"
#include "sqlite_util.hpp"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace corvel::app {
namespace {

// Null selects system_entropy. Atomic, so the source can be replaced while another thread draws an
// id.
std::atomic<EntropySource> g_entropy{nullptr};

// getrandom may fill less than was asked or be interrupted by a signal, so the loop carries on
// from the bytes already received. On false the buffer may be partly filled and must not be used.
bool system_entropy(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The returned std::unexpected converts to an expected of whatever value type the caller has, so
// one helper serves all the callbacks here.
std::unexpected<std::string> db_fail(const DbError& e) {
  return std::unexpected(db_error_string(e));
}

// Looks the path up first so that a known workspace keeps its id, while its name and
// last_opened_at are overwritten. from_dialog is set to 1 when asked for but never set back: a
// later plain upsert leaves the column out of its UPDATE, so a folder once picked in the dialog
// stays marked.
std::expected<WorkspaceRow, std::string> upsert(Db& db, std::string_view path, std::string_view name,
                                                bool from_dialog) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<WorkspaceRow, std::string> {
    const std::int64_t now = core::now_ms();
    auto find = sql::Stmt::prepare(conn, "SELECT id FROM workspaces WHERE path = ?1");
    if (!find) return db_fail(find.error());
    if (auto r = find->bind_text(1, path); !r) return db_fail(r.error());
    auto row = find->step();
    if (!row) return db_fail(row.error());
    std::optional<std::string> existing;
    if (*row) {
      auto id = find->text(0);
      if (!id) return db_fail(id.error());
      existing = std::move(*id);
    }

    std::string id;
    if (existing) {
      id = std::move(*existing);
      auto up = sql::Stmt::prepare(
          conn, from_dialog ? "UPDATE workspaces SET name = ?1, last_opened_at = ?2, from_dialog = 1 WHERE id = ?3"
                            : "UPDATE workspaces SET name = ?1, last_opened_at = ?2 WHERE id = ?3");
      if (!up) return db_fail(up.error());
      if (auto r = up->bind_text(1, name); !r) return db_fail(r.error());
      if (auto r = up->bind_i64(2, now); !r) return db_fail(r.error());
      if (auto r = up->bind_text(3, id); !r) return db_fail(r.error());
      if (auto r = up->run(); !r) return db_fail(r.error());
    } else {
      // May throw when no entropy can be drawn; nothing has been written by then.
      id = new_row_id();
      auto ins = sql::Stmt::prepare(
          conn, from_dialog
                    ? "INSERT INTO workspaces (id, path, name, last_opened_at, from_dialog) VALUES (?1, ?2, ?3, ?4, 1)"
                    : "INSERT INTO workspaces (id, path, name, last_opened_at) VALUES (?1, ?2, ?3, ?4)");
      if (!ins) return db_fail(ins.error());
      if (auto r = ins->bind_text(1, id); !r) return db_fail(r.error());
      if (auto r = ins->bind_text(2, path); !r) return db_fail(r.error());
      if (auto r = ins->bind_text(3, name); !r) return db_fail(r.error());
      if (auto r = ins->bind_i64(4, now); !r) return db_fail(r.error());
      if (auto r = ins->run(); !r) return db_fail(r.error());
    }
    // Built from the values just bound, which saves a second read; now was taken once, so the
    // returned time equals the stored one.
    return WorkspaceRow{std::move(id), std::string(path), std::string(name), now};
  });
}

}  // namespace

// ordered_json keeps the keys in the order they are added here.
nlohmann::ordered_json to_json(const WorkspaceRow& row) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = row.id;
  j["path"] = row.path;
  j["name"] = row.name;
  j["last_opened_at"] = row.last_opened_at;
  return j;
}

void set_entropy_source(EntropySource source) {
  g_entropy.store(source);
}

std::string new_row_id() {
  core::Uuid u;
  EntropySource src = g_entropy.load();
  if (!(src ? src : system_entropy)(u.bytes)) {
    throw std::runtime_error("failed to draw a random id: the system entropy source failed");
  }
  // These two lines set the version 4 and variant bits of a random UUID and leave the other bits
  // random. For example, 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u.to_string();
}

// A missing key gives an empty optional, not an error. A stored value that is NULL or not text is
// an error, because text() accepts nothing else.
std::expected<std::optional<std::string>, std::string> app_state_get(Db& db, std::string_view key) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<std::optional<std::string>, std::string> {
    auto stmt = sql::Stmt::prepare(conn, "SELECT value FROM app_state WHERE key = ?1");
    if (!stmt) return db_fail(stmt.error());
    if (auto r = stmt->bind_text(1, key); !r) return db_fail(r.error());
    auto row = stmt->step();
    if (!row) return db_fail(row.error());
    if (!*row) return std::optional<std::string>{};
    auto v = stmt->text(0);
    if (!v) return db_fail(v.error());
    return std::optional<std::string>(std::move(*v));
  });
}

// The newest updated_at wins, whatever order the writes arrive in. With 200 stored, a write
// stamped 150 changes nothing and still returns success, while one stamped 200 or later replaces
// the value. A caller that must know whether its value was kept has to read it back.
std::expected<void, std::string> app_state_set(Db& db, std::string_view key, std::string_view value,
                                               std::int64_t updated_at) {
  return db.write([&](sqlite3* conn) -> std::expected<void, std::string> {
    auto stmt = sql::Stmt::prepare(conn,
                                   "INSERT INTO app_state (key, value, updated_at) VALUES (?1, ?2, ?3) "
                                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                                   "updated_at = excluded.updated_at "
                                   "WHERE excluded.updated_at >= app_state.updated_at");
    if (!stmt) return db_fail(stmt.error());
    if (auto r = stmt->bind_text(1, key); !r) return db_fail(r.error());
    if (auto r = stmt->bind_text(2, value); !r) return db_fail(r.error());
    if (auto r = stmt->bind_i64(3, updated_at); !r) return db_fail(r.error());
    if (auto r = stmt->run(); !r) return db_fail(r.error());
    return {};
  });
}

// Most recently opened first. One row that cannot be read fails the whole call, so callers never
// get a list with entries silently left out.
std::expected<std::vector<WorkspaceRow>, std::string> workspaces_list(Db& db) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<std::vector<WorkspaceRow>, std::string> {
    auto stmt =
        sql::Stmt::prepare(conn, "SELECT id, path, name, last_opened_at FROM workspaces ORDER BY last_opened_at DESC");
    if (!stmt) return db_fail(stmt.error());
    std::vector<WorkspaceRow> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return db_fail(row.error());
      if (!*row) break;
      auto ws = workspace_from_row(*stmt);
      if (!ws) return db_fail(ws.error());
      out.push_back(std::move(*ws));
    }
    return out;
  });
}

std::expected<WorkspaceRow, std::string> workspace_upsert(Db& db, std::string_view path, std::string_view name) {
  return upsert(db, path, name, false);
}

std::expected<WorkspaceRow, std::string> workspace_upsert_from_dialog(Db& db, std::string_view path,
                                                                      std::string_view name) {
  return upsert(db, path, name, true);
}

// An id that matches no row still returns success, as the number of changed rows is not checked.
std::expected<void, std::string> workspace_touch(Db& db, std::string_view id) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<void, std::string> {
    const std::int64_t now = core::now_ms();
    auto stmt = sql::Stmt::prepare(conn, "UPDATE workspaces SET last_opened_at = ?1 WHERE id = ?2");
    if (!stmt) return db_fail(stmt.error());
    if (auto r = stmt->bind_i64(1, now); !r) return db_fail(r.error());
    if (auto r = stmt->bind_text(2, id); !r) return db_fail(r.error());
    if (auto r = stmt->run(); !r) return db_fail(r.error());
    return {};
  });
}

// The name is stored trimmed, and one that is only whitespace is refused before the database is
// used. last_opened_at is left alone, so renaming does not move the workspace in the list.
std::expected<WorkspaceRow, std::string> workspace_rename(Db& db, std::string_view id, std::string_view name) {
  std::string_view trimmed = core::trim_unicode_whitespace(name);
  if (trimmed.empty()) return std::unexpected(std::string(kEmptyWorkspaceName));
  return db.with_conn([&](sqlite3* conn) -> std::expected<WorkspaceRow, std::string> {
    auto up = sql::Stmt::prepare(conn, "UPDATE workspaces SET name = ?1 WHERE id = ?2");
    if (!up) return db_fail(up.error());
    if (auto r = up->bind_text(1, trimmed); !r) return db_fail(r.error());
    if (auto r = up->bind_text(2, id); !r) return db_fail(r.error());
    if (auto r = up->run(); !r) return db_fail(r.error());
    // Must directly follow the UPDATE, since the count belongs to the connection's latest
    // completed write. SQLite counts matched rows even when the value is unchanged, so renaming to
    // the same name gives 1, and 0 means the id is unknown.
    if (sqlite3_changes(conn) == 0) return std::unexpected(std::string(kWorkspaceNotFound));

    // Read back because the caller passes just the id and name, while the result also needs path
    // and last_opened_at.
    auto read = sql::Stmt::prepare(conn, "SELECT id, path, name, last_opened_at FROM workspaces WHERE id = ?1");
    if (!read) return db_fail(read.error());
    if (auto r = read->bind_text(1, id); !r) return db_fail(r.error());
    auto row = read->step();
    if (!row) return db_fail(row.error());
    if (!*row) return std::unexpected(std::string(kWorkspaceNotFound));
    auto ws = workspace_from_row(*read);
    if (!ws) return db_fail(ws.error());
    return std::move(*ws);
  });
}

// Deleting an id that does not exist succeeds, so a repeated delete is harmless. Only the database
// row goes; the folder on disk is not touched here.
std::expected<void, std::string> workspace_delete(Db& db, std::string_view id) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<void, std::string> {
    auto stmt = sql::Stmt::prepare(conn, "DELETE FROM workspaces WHERE id = ?1");
    if (!stmt) return db_fail(stmt.error());
    if (auto r = stmt->bind_text(1, id); !r) return db_fail(r.error());
    if (auto r = stmt->run(); !r) return db_fail(r.error());
    return {};
  });
}

}  // namespace corvel::app
