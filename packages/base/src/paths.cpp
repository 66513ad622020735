/*
 * Finds the application's data folder, creates private folders and splits paths as plain text. The
 * environment is read again on each call, with no cached result. Resolving and creating are
 * separate steps, so a caller that needs the folder to exist passes the resolved path to
 * create_private_dirs. The splitting functions never consult the file system, and their views need
 * the caller's text to stay alive.
 */
#include <corvel/base/paths.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace corvel::core {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string home_from_passwd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest, hence the fallback.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are tested. The
  // home folder's text lies in `buf` and is copied before that goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_dir ? std::string(found->pw_dir) : std::string();
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
  // The identifier becomes one path component; anything that could climb or nest is refused.
  if (identifier.empty() || identifier == "." || identifier == ".." || identifier.find('/') != std::string_view::npos ||
      identifier.find('\0') != std::string_view::npos) {
    return std::unexpected("invalid application identifier \"" + std::string(identifier) + "\"");
  }
  // A relative XDG_DATA_HOME is invalid by the XDG base-directory rules and is ignored.
  std::string xdg = env_or_empty("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return std::filesystem::path(xdg) / std::string(identifier);

  std::string home = env_or_empty("HOME");
  if (home.empty()) home = home_from_passwd();
  // A relative HOME is refused here; the password database is asked only when HOME is empty or
  // unset.
  if (home.empty() || home.front() != '/') {
    return std::unexpected(std::string("no home folder found (neither XDG_DATA_HOME nor HOME is set)"));
  }
  return std::filesystem::path(home) / ".local" / "share" / std::string(identifier);
}

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // mkdir makes one level, so the parents come first. The root is its own parent, which would
  // otherwise recurse forever.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto err = create_private_dirs(dir.parent_path())) return err;
  }
  // EEXIST may mean that another process made the folder since the check above, or that a file has
  // the name; the next check tells them apart.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  if (!std::filesystem::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

PathComponents path_components(std::string_view path) {
  PathComponents out;
  out.absolute = !path.empty() && path.front() == '/';
  for (std::string_view part : path_segments(path))
    if (!part.empty() && part != ".") out.parts.push_back(part);
  return out;
}

std::string_view path_last_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // When the path ends in '/', slash + 1 equals its size, which substr accepts and answers with an
  // empty view.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace corvel::core
