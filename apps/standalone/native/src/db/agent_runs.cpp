/*
 * Stores agent runs and their attachments in SQLite and converts runs to and from JSON. A run is
 * inserted as a whole row, later given its end time and exit code by id, and listed by workspace
 * through the session it belongs to. Each database function does its work inside the connection
 * callback of Db and turns a database error into a string for the caller. JSON input is checked
 * field by field against one ordered list of names, which the object and array forms share.
 */
#include <corvel/app/agent_runs.hpp>

#include <corvel/app/args.hpp>
#include <corvel/app/workspaces.hpp>

#include "row_readers.hpp"
#include "sqlite_util.hpp"

#include <array>
#include <limits>

namespace corvel::app {
namespace {

using nlohmann::json;

std::unexpected<std::string> db_fail(const DbError& e) {
  return std::unexpected(db_error_string(e));
}

// The position in this list is the field's number: set_field and is_optional_field switch on it,
// and the array form of a run follows it. Moving or adding a name means changing both functions
// and the "11 elements" message as well.
constexpr std::array<std::string_view, 11> kFields{"id",       "session_id", "block_id",       "kind",
                                                   "command",  "cwd",        "branch",         "started_at",
                                                   "ended_at", "exit_code",  "transcript_path"};
constexpr std::string_view kExpecting = "struct AgentRunRow";

// Null becomes a successful result holding no value; the reader sees only values that are not
// null. The outer expected therefore means "malformed" and the inner optional "not set".
template <typename T, typename F>
std::expected<std::optional<T>, std::string> optional_of(const json& v, F&& read) {
  if (v.is_null()) return std::optional<T>{};
  auto r = read(v);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

// Fills field `i` of `row` from `v`.
std::expected<void, std::string> set_field(AgentRunRow& row, std::size_t i, const json& v) {
  // The target is assigned only after a successful read, so a value of the wrong type leaves the
  // field as it was.
  auto text_into = [&](std::string& out) -> std::expected<void, std::string> {
    auto r = read_text(v);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
  };
  // The case numbers are positions in kFields; the default stands for the last, 10,
  // transcript_path.
  switch (i) {
    case 0:
      return text_into(row.id);
    case 1:
      return text_into(row.session_id);
    case 2:
      return text_into(row.block_id);
    case 3:
      return text_into(row.kind);
    case 4:
      return text_into(row.command);
    case 5:
      return text_into(row.cwd);
    case 6: {
      auto r = optional_of<std::string>(v, read_text);
      if (!r) return std::unexpected(r.error());
      row.branch = std::move(*r);
      return {};
    }
    case 7: {
      auto r = read_i64(v);
      if (!r) return std::unexpected(r.error());
      row.started_at = *r;
      return {};
    }
    case 8: {
      auto r = optional_of<std::int64_t>(v, read_i64);
      if (!r) return std::unexpected(r.error());
      row.ended_at = *r;
      return {};
    }
    case 9: {
      auto r = optional_of<std::int32_t>(v, read_i32);
      if (!r) return std::unexpected(r.error());
      row.exit_code = *r;
      return {};
    }
    default:
      return text_into(row.transcript_path);
  }
}

// Positions of branch, ended_at and exit_code, the columns that may be NULL in the table. An
// object may leave these keys out; an array has to hold their places with null.
bool is_optional_field(std::size_t i) {
  return i == 6 || i == 8 || i == 9;
}

}  // namespace

nlohmann::ordered_json to_json(const AgentRunRow& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["session_id"] = r.session_id;
  j["block_id"] = r.block_id;
  j["kind"] = r.kind;
  j["command"] = r.command;
  j["cwd"] = r.cwd;
  j["branch"] = r.branch ? nlohmann::ordered_json(*r.branch) : nlohmann::ordered_json(nullptr);
  j["started_at"] = r.started_at;
  j["ended_at"] = r.ended_at ? nlohmann::ordered_json(*r.ended_at) : nlohmann::ordered_json(nullptr);
  j["exit_code"] = r.exit_code ? nlohmann::ordered_json(*r.exit_code) : nlohmann::ordered_json(nullptr);
  j["transcript_path"] = r.transcript_path;
  return j;
}

// Accepts a run as an object with named fields or as an array of values in kFields order. The
// first fault found is returned and the partly filled row is dropped.
std::expected<AgentRunRow, std::string> agent_run_from_json(const json& v) {
  AgentRunRow row;
  if (v.is_array()) {
    // Ten values, for instance, give "invalid length 10, expected struct AgentRunRow with 11
    // elements". The check also keeps v[i] below within bounds.
    if (v.size() != kFields.size()) {
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + std::string(kExpecting) +
                             " with 11 elements");
    }
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (auto r = set_field(row, i, v[i]); !r) return std::unexpected(r.error());
    }
    return row;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, kExpecting));

  // The object keeps its keys in sorted order; walk it so that a repeated key is found
  // whichever field it names.
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string_view key = it.key();
    bool duplicate = false;
    // When duplicate_key_of yields a name, that name replaces the key for the lookup, so the
    // message shows the field itself.
    if (auto d = duplicate_key_of(key)) {
      key = *d;
      duplicate = true;
    }
    std::size_t i = 0;
    while (i < kFields.size() && kFields[i] != key) ++i;
    // This comes before the duplicate test, so a repeated key that names no field is ignored too.
    if (i == kFields.size()) continue;  // unknown keys are ignored
    if (duplicate) return std::unexpected("duplicate field `" + std::string(key) + "`");
  }
  // Runs after the whole walk above, so a repeated field is reported ahead of a missing or
  // mistyped one. Among those, the earliest in kFields order is reported, whatever the order in
  // the input.
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto it = v.find(kFields[i]);
    if (it == v.end()) {
      if (is_optional_field(i)) continue;
      return std::unexpected(core::missing_field(kFields[i]));
    }
    if (auto r = set_field(row, i, *it); !r) return std::unexpected(r.error());
  }
  return row;
}

// A plain INSERT: an id already in the table breaks the primary key and comes back as an error,
// leaving the old row alone. The table declares no foreign key, so a session_id without a session
// is accepted, but the join in agent_runs_for_workspace will not return such a run.
std::expected<void, std::string> agent_run_insert(Db& db, const AgentRunRow& run) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<void, std::string> {
    auto st = sql::Stmt::prepare(conn,
                                 "INSERT INTO agent_runs (id, session_id, block_id, kind, command, cwd, branch, "
                                 "started_at, ended_at, exit_code, transcript_path) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!st) return db_fail(st.error());
    // A braced list is evaluated from left to right, so all the binds are tried and the loop below
    // reports the first that failed in column order. The numbers match the ?1 to ?11 of the
    // statement.
    std::expected<void, DbError> binds[] = {
        st->bind_text(1, run.id),
        st->bind_text(2, run.session_id),
        st->bind_text(3, run.block_id),
        st->bind_text(4, run.kind),
        st->bind_text(5, run.command),
        st->bind_text(6, run.cwd),
        st->bind_opt_text(7, run.branch),
        st->bind_i64(8, run.started_at),
        st->bind_opt_i64(9, run.ended_at),
        st->bind_opt_i64(10, run.exit_code ? std::optional<std::int64_t>(*run.exit_code) : std::nullopt),
        st->bind_text(11, run.transcript_path),
    };
    for (auto& b : binds)
      if (!b) return db_fail(b.error());
    if (auto r = st->run(); !r) return db_fail(r.error());
    return {};
  });
}

// Sets both columns whatever they held, so a second call replaces the first result. No exit code
// is stored as NULL. The number of changed rows is not looked at: an id that matches nothing is no
// error here.
std::expected<void, std::string> agent_run_finish(Db& db, std::string_view id, std::int64_t ended_at,
                                                  std::optional<std::int32_t> exit_code) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<void, std::string> {
    auto st = sql::Stmt::prepare(conn, "UPDATE agent_runs SET ended_at = ?1, exit_code = ?2 WHERE id = ?3");
    if (!st) return db_fail(st.error());
    if (auto r = st->bind_i64(1, ended_at); !r) return db_fail(r.error());
    if (auto r = st->bind_opt_i64(2, exit_code ? std::optional<std::int64_t>(*exit_code) : std::nullopt); !r)
      return db_fail(r.error());
    if (auto r = st->bind_text(3, id); !r) return db_fail(r.error());
    if (auto r = st->run(); !r) return db_fail(r.error());
    return {};
  });
}

// Newest start first, at most limit runs. SQLite reads a negative LIMIT as no limit, and zero
// gives an empty list. Runs that started at the same moment come in no fixed order.
std::expected<std::vector<AgentRunRow>, std::string> agent_runs_for_workspace(Db& db, std::string_view workspace_id,
                                                                              std::int64_t limit) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<std::vector<AgentRunRow>, std::string> {
    auto st = sql::Stmt::prepare(conn,
                                 "SELECT r.id, r.session_id, r.block_id, r.kind, r.command, r.cwd, r.branch, "
                                 "r.started_at, r.ended_at, r.exit_code, r.transcript_path "
                                 "FROM agent_runs r "
                                 "JOIN sessions s ON s.id = r.session_id "
                                 "WHERE s.workspace_id = ?1 "
                                 "ORDER BY r.started_at DESC "
                                 "LIMIT ?2");
    if (!st) return db_fail(st.error());
    if (auto r = st->bind_text(1, workspace_id); !r) return db_fail(r.error());
    if (auto r = st->bind_i64(2, limit); !r) return db_fail(r.error());
    std::vector<AgentRunRow> out;
    for (;;) {
      auto row = st->step();
      if (!row) return db_fail(row.error());
      // A successful step without a row marks the end of the results, unlike the error tested just
      // before.
      if (!*row) break;
      auto run = agent_run_from_row(*st);
      // One row that cannot be read fails the whole call, and the runs gathered so far are not
      // returned.
      if (!run) return db_fail(run.error());
      out.push_back(std::move(*run));
    }
    return out;
  });
}

// The attachment gets a fresh id, which is not handed back to the caller. Nothing checks that the
// run exists, and the table has no foreign key to do so.
std::expected<void, std::string> attachment_insert(Db& db, std::string_view agent_run_id, std::string_view path,
                                                   std::string_view kind) {
  // Drawn before the lock: a failing entropy source throws with nothing written.
  std::string id = new_row_id();
  return db.with_conn([&](sqlite3* conn) -> std::expected<void, std::string> {
    auto st =
        sql::Stmt::prepare(conn, "INSERT INTO attachments (id, agent_run_id, path, kind) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return db_fail(st.error());
    if (auto r = st->bind_text(1, id); !r) return db_fail(r.error());
    if (auto r = st->bind_text(2, agent_run_id); !r) return db_fail(r.error());
    if (auto r = st->bind_text(3, path); !r) return db_fail(r.error());
    if (auto r = st->bind_text(4, kind); !r) return db_fail(r.error());
    if (auto r = st->run(); !r) return db_fail(r.error());
    return {};
  });
}

}  // namespace corvel::app
