/*
 * Redirects the home and data folders of the process to a fresh temporary folder and restores them
 * afterwards. It also wraps a direct SQLite connection, which throws when opening, preparing or
 * executing fails, and offers whole-file helpers. The variables belong to the whole process, so
 * code that reads them must run while the TempEnv lives.
 */
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvel::app::fixture {
std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& v) {
  if (v)
    ::setenv(name, v->c_str(), 1);
  else
    ::unsetenv(name);
}

TempEnv::TempEnv() : old_home_(getenv_opt("HOME")), old_xdg_(getenv_opt("XDG_DATA_HOME")) {
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string
  // that then holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvel-store-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  std::filesystem::create_directories(home());
  ::setenv("HOME", home().c_str(), 1);
  ::setenv("XDG_DATA_HOME", data_home().c_str(), 1);
}

TempEnv::~TempEnv() {
  restore("HOME", old_home_);
  restore("XDG_DATA_HOME", old_xdg_);
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

RawDb::RawDb(const std::filesystem::path& file, bool read_only) {
  // SQLite creates the database file but not the folders above it.
  std::filesystem::create_directories(file.parent_path());
  int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("open: ") + sqlite3_errmsg(db_));
  // While another connection holds a lock, statements retry for up to 5 seconds before they report
  // busy.
  sqlite3_busy_timeout(db_, 5000);
}

RawDb::~RawDb() {
  sqlite3_close_v2(db_);
}

void RawDb::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied first, since SQLite owns the buffer that the next line frees.
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error("exec failed: " + msg + " in: " + sql);
  }
}

std::string RawDb::scalar(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db_));
  std::string out;
  // The text belongs to the statement and is copied before finalize releases it.
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

InvokeReply call(AppState& state, std::string_view name, std::string_view args_json) {
  auto r = invoke_and_wait(name, InvokeArgs::from_json_text(args_json), state);
  EXPECT_TRUE(r.has_value()) << name << " not handled";
  // An unhandled name still yields a failed reply, so the caller can compare it without testing
  // for a value.
  return r.value_or(InvokeReply{false, "\"<not handled>\""});
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  // A path that cannot be examined gives 0, the same as a file with no permission bits.
  if (::stat(p.c_str(), &st) != 0) return 0;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644.
  return st.st_mode & 07777;
}

}  // namespace corvel::app::fixture
