// The workspace gate and the confinement of relative paths.
#include <corvel/app/fs.hpp>

#include <corvel/app/app_state.hpp>
#include <corvel/app/text.hpp>
#include <corvel/base/paths.hpp>
#include <corvel/base/util.hpp>

#include "db/sqlite_util.hpp"
#include "fs/walk.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace corvel::app::fs {
namespace {

using detail::sys_error;
namespace stdfs = std::filesystem;

// realpath(3), with a text that holds a NUL refused (never truncated at it).
std::expected<stdfs::path, int> canonicalize(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  std::string s(p);
  // Given a null buffer, realpath allocates the result, which is freed below once copied. It fails
  // unless the whole path exists.
  char* r = ::realpath(s.c_str(), nullptr);
  if (!r) return std::unexpected(errno);
  stdfs::path out(r);
  std::free(r);
  return out;
}

// `confirmed` holds the from_dialog column; zero makes workspace_root refuse the workspace.
struct Row {
  std::string path;
  std::int64_t confirmed = 0;
};

// The error side is a database failure; an empty optional means that no workspace has this id. The
// caller gives the two different messages.
std::expected<std::optional<Row>, std::string> read_row(Db& db, std::string_view id) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<std::optional<Row>, std::string> {
    // A NULL in from_dialog is read as 0, so such a row counts as not confirmed.
    auto st = sql::Stmt::prepare(conn, "SELECT path, COALESCE(from_dialog, 0) FROM workspaces WHERE id = ?1");
    if (!st) return std::unexpected(db_error_string(st.error()));
    if (auto b = st->bind_text(1, id); !b) return std::unexpected(db_error_string(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_error_string(row.error()));
    if (!*row) return std::optional<Row>{};
    auto path = st->text(0);
    if (!path) return std::unexpected(db_error_string(path.error()));
    auto confirmed = st->i64(1);
    if (!confirmed) return std::unexpected(db_error_string(confirmed.error()));
    return std::optional<Row>(Row{std::move(*path), *confirmed});
  });
}

std::string protected_text(const std::string& canonical, std::string_view what) {
  return "Workspace path " + canonical + " is " + std::string(what) + ".";
}

}  // namespace

// Each file command that takes a workspace id starts here. The result is canonical, which
// resolve_in_workspace relies on when it compares prefixes.
std::expected<stdfs::path, std::string> workspace_root(Db& db, std::string_view workspace_id) {
  auto row = read_row(db, workspace_id);  // the Db lock is released here
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string(kWorkspaceNotFound));
  if ((*row)->confirmed == 0) return std::unexpected(std::string(kWorkspaceNotConfirmed));
  std::string_view trimmed = core::trim_unicode_whitespace((*row)->path);
  if (trimmed.empty()) return std::unexpected(std::string(kRootRequired));
  auto canonical = canonicalize(trimmed);
  // From here on the checks use the canonical path, so a link to a refused folder is refused like
  // the folder itself.
  if (!canonical) return std::unexpected(std::string(kRootUnavailable) + sys_error(canonical.error()));
  struct stat st;
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(std::string(kRootNotDirectory));
  std::string text = path_text(*canonical);
  // Compares the whole text, so this loop refuses exactly the listed folders.
  for (std::string_view p : kProtectedPaths)
    if (text == p) return std::unexpected(protected_text(text, "a protected system location"));
  if (const char* home = std::getenv("HOME")) {
    if (path_starts_with(*canonical, stdfs::path(home) / "Library"))
      return std::unexpected(protected_text(text, "inside ~/Library"));
  }
  // Linux's counterpart of ~/Library: the folder that holds the application data folders
  // (the settings and data of every application), as given and as canonicalised.
  if (auto data = core::app_data_dir(kAppIdentifier); data && data->has_parent_path()) {
    // With a data folder of "/home/u/.local/share/app", everything in "/home/u/.local/share" is
    // refused, and that folder too.
    stdfs::path parent = data->parent_path();
    bool inside = path_starts_with(*canonical, parent);
    if (!inside) {
      // The data folder may be reached through a link, and the canonical root would then not begin
      // with the path as given. If the parent cannot be resolved, the comparison above stands
      // alone.
      if (auto real = canonicalize(parent.native())) inside = path_starts_with(*canonical, *real);
    }
    if (inside) return std::unexpected(protected_text(text, "inside " + path_text(parent)));
  }
  return *canonical;
}

// `root` must be canonical, as workspace_root returns it. The text is cleaned first, then joined
// and resolved, and the result must still lie under the root.
std::expected<stdfs::path, std::string> resolve_in_workspace(const stdfs::path& root, std::string_view relative) {
  std::string clean;
  // Trimmed only to tell a blank path (the root itself); otherwise the text as given, so
  // "notes " never opens "notes".
  if (!core::trim_unicode_whitespace(relative).empty()) {
    if (relative.front() == '/') return std::unexpected(std::string(kAbsoluteRefused));
    std::size_t i = 0;
    // "a//./b/" gives the parts "a", "", ".", "b" and "", and `clean` becomes "a/b". The `<=`
    // admits the empty part after a trailing slash; the step past the last part then ends the
    // loop.
    while (i <= relative.size()) {
      std::size_t j = relative.find('/', i);
      if (j == std::string_view::npos) j = relative.size();
      std::string_view part = relative.substr(i, j - i);
      // Refused even where it would stay inside, as in "a/../b"; "..." or "..a" are ordinary
      // names.
      if (part == "..") return std::unexpected(std::string(kParentRefused));
      if (!part.empty() && part != ".") {
        if (!clean.empty()) clean.push_back('/');
        clean.append(part);
      }
      i = j + 1;
    }
  }
  std::string joined = root.native();
  if (!clean.empty()) {
    // A root of "/" already ends in a slash and gets no second one.
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined += clean;
  }
  // The target has to exist, which is why fs_create_text_file passes only the folder.
  auto canonical = canonicalize(joined);
  if (!canonical) return std::unexpected(std::string(kPathUnavailable) + sys_error(canonical.error()));
  // The text can no longer climb out by itself, but a link inside the workspace can lead
  // elsewhere; that shows only after resolving.
  if (!path_starts_with(*canonical, root)) return std::unexpected(std::string(kPathEscapes));
  return *canonical;
}

}  // namespace corvel::app::fs
