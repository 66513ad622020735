#include <corvel/app/confirmed_folders.hpp>

#include "../db/sqlite_util.hpp"

#include <mutex>
#include <optional>
#include <set>

namespace corvel::app {
namespace fs = std::filesystem;
namespace {

struct Registry {
  std::mutex mu;
  std::set<fs::path> picked;
  std::set<fs::path> created;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Only absolute paths of existing folders have a canonical form worth comparing; anything
// else (relative, embedded NUL, gone) can never match a pick.
std::optional<fs::path> canonical_folder(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path p(text);
  if (!p.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec || !fs::is_directory(c, ec)) return std::nullopt;
  return c;
}

void note(std::set<fs::path> Registry::*which, const fs::path& folder) {
  auto c = canonical_folder(folder.native());
  if (!c) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  (r.*which).insert(std::move(*c));
}

// The folder `git rev-parse --show-toplevel` would name for an ordinary checkout: the
// nearest folder at or above `folder` with a ".git" entry (a folder, or a worktree's file).
std::optional<fs::path> repository_root_of(const fs::path& folder) {
  std::error_code ec;
  for (fs::path p = folder;; p = p.parent_path()) {
    if (fs::exists(fs::symlink_status(p / ".git", ec))) return p;
    if (p == p.root_path() || p.empty()) return std::nullopt;
  }
}

bool noted(const fs::path& canonical) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.picked.contains(canonical) || r.created.contains(canonical)) return true;
  for (const auto& pick : r.picked) {
    // Only ancestors of a pick can be its repository root.
    auto rel = pick.lexically_relative(canonical);
    if (rel.empty() || *rel.begin() == "..") continue;
    if (repository_root_of(pick) == canonical) return true;
  }
  return false;
}

std::expected<bool, std::string> confirmed_in_db(Db& db, std::string_view path) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<bool, std::string> {
    auto st = sql::Stmt::prepare(conn, "SELECT 1 FROM workspaces WHERE path = ?1 AND from_dialog = 1");
    if (!st) return std::unexpected(db_error_string(st.error()));
    if (auto b = st->bind_text(1, path); !b) return std::unexpected(db_error_string(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_error_string(row.error()));
    return *row;
  });
}

}  // namespace

void note_picked_folder(const fs::path& folder) {
  note(&Registry::picked, folder);
}
void note_created_folder(const fs::path& folder) {
  note(&Registry::created, folder);
}

bool folder_was_noted(const fs::path& folder) {
  auto canonical = canonical_folder(folder.native());
  return canonical && noted(*canonical);
}

void forget_noted_folders() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.picked.clear();
  r.created.clear();
}

std::expected<void, std::string> check_dialog_folder(Db& db, std::string_view path) {
  auto canonical = canonical_folder(path);
  if (canonical && noted(*canonical)) return {};
  // A row confirmed earlier keeps its stored spelling, which need not be canonical.
  auto stored = confirmed_in_db(db, path);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return {};
  if (canonical && canonical->native() != path) {
    stored = confirmed_in_db(db, canonical->native());
    if (!stored) return std::unexpected(stored.error());
    if (*stored) return {};
  }
  return std::unexpected(std::string(kFolderNotChosen) + std::string(path));
}

}  // namespace corvel::app
