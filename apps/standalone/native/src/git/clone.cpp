// Cloning a repository into a new folder, and a new local repository.

#include <corvel/app/confirmed_folders.hpp>
#include <corvel/app/git.hpp>

#include <corvel/base/util.hpp>

#include <corvel/app/text.hpp>
#include "git/exec.hpp"

#include "git/text.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace corvel::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGitHubHost = "github.com";

// Repeated suffixes all go, so "a.git.git" becomes "a", and a name that is just ".git" becomes
// empty.
std::string_view strip_git_suffixes(std::string_view s) {
  while (s.ends_with(".git")) s.remove_suffix(4);
  return s;
}

bool name_chars(std::string_view s) {
  // As unsigned char, the bytes of non-ASCII letters are above 127 and fail every range, whatever
  // the sign of plain char.
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The suffix is stripped before one is added, so "owner/repo" and "owner/repo.git" give the same
// address.
std::string github_https(std::string_view shorthand) {
  return "https://" + std::string(kGitHubHost) + "/" + std::string(strip_git_suffixes(shorthand)) + ".git";
}

GitResult<fs::path> existing_parent(std::string_view destination_parent) {
  std::string parent(core::trim_unicode_whitespace(destination_parent));
  if (parent.empty() || !git::is_dir(parent))
    return std::unexpected(std::string("Choose an existing destination folder."));
  return fs::path(parent);
}

// git clone would accept an existing folder that is empty; this check is stricter and refuses
// anything that already has the name.
GitResult<fs::path> free_destination(const fs::path& parent, const std::string& name) {
  fs::path dest = parent / name;
  if (git::exists(dest)) return std::unexpected("Destination already exists: " + path_text(dest));
  return dest;
}

}  // namespace

// Exactly one slash with text on both sides: "owner/repo" passes, while "/repo", "owner/" and
// "a/b/c" do not. An address with the host in front has two slashes, so normalize_clone_url
// removes the host before asking again.
bool is_repo_shorthand(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view owner = text.substr(0, slash), rest = text.substr(slash + 1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
  return name_chars(owner) && name_chars(strip_git_suffixes(rest));
}

GitResult<std::string> normalize_clone_url(std::string_view trimmed) {
  if (is_repo_shorthand(trimmed)) return github_https(trimmed);
  std::string host_prefix = std::string(kGitHubHost) + "/";
  if (trimmed.starts_with(host_prefix) && is_repo_shorthand(trimmed.substr(host_prefix.size()))) {
    return github_https(trimmed.substr(host_prefix.size()));
  }
  for (std::string_view prefix : {"https://", "http://", "ssh://", "git@", "file://"}) {
    if (trimmed.starts_with(prefix)) return std::string(trimmed);
  }
  return std::unexpected(std::string("Use a GitHub URL, git SSH URL, or owner/repo shorthand."));
}

GitResult<std::string> validate_folder_name(std::string_view text) {
  std::string_view name = core::trim_unicode_whitespace(text);
  // The second trim is needed because removing the suffix can uncover spaces: "my repo .git" first
  // becomes "my repo " and then "my repo".
  name = core::trim_unicode_whitespace(strip_git_suffixes(name));
  if (name.empty()) return std::unexpected(std::string("Enter a folder name."));
  // Refusing both slashes and the two dot names keeps parent / name exactly one level below the
  // parent.
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(std::string("Folder name must be a single directory name."));
  }
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    std::size_t bad = 0;
    std::size_t len = core::decode_utf8_at(name, i, cp, bad);
    // Bytes that do not decode as UTF-8 are stepped over, not refused, and stay in the name. Only
    // decoded control characters are rejected: 0 to 31 and 127 to 159, so a tab (9) inside the
    // name fails.
    if (len == 0) {
      i += bad;
      continue;
    }
    if (cp < 32 || (cp >= 127 && cp <= 159))
      return std::unexpected(std::string("Folder name contains invalid characters."));
    i += len;
  }
  return std::string(name);
}

GitResult<std::string> infer_folder_name(std::string_view url) {
  std::string_view u = core::trim_unicode_whitespace(url);
  while (u.ends_with('/')) u.remove_suffix(1);
  // The colon counts as a separator for SSH addresses without a slash: "git@host:repo.git" gives
  // "repo.git" and then "repo". Trailing slashes were removed before this, or the part after the
  // last one would be empty.
  auto cut = u.find_last_of("/:");
  if (cut != std::string_view::npos) u = u.substr(cut + 1);
  return validate_folder_name(strip_git_suffixes(u));
}

// All input is checked before git runs, so a refused address, parent or name leaves nothing on
// disk. The "--" in the command keeps the address and the destination from being read as options.
GitResult<ClonedRepo> git_clone_repo(std::string_view repo_url, std::string_view destination_parent,
                                     const std::optional<std::string>& directory_name) {
  std::string_view trimmed = core::trim_unicode_whitespace(repo_url);
  if (trimmed.empty()) return std::unexpected(std::string("Enter a GitHub repository URL."));
  auto url = normalize_clone_url(trimmed);
  if (!url) return std::unexpected(url.error());
  auto parent = existing_parent(destination_parent);
  if (!parent) return std::unexpected(parent.error());
  // A name made only of spaces counts as not given, and the folder is then named after the
  // normalised address.
  bool given = directory_name && !core::trim_unicode_whitespace(*directory_name).empty();
  auto name = given ? validate_folder_name(*directory_name) : infer_folder_name(*url);
  if (!name) return std::unexpected(name.error());
  auto dest = free_destination(*parent, *name);
  if (!dest) return std::unexpected(dest.error());

  // A clone may meet a remote that asks for credentials or a host key; it must fail then,
  // never wait for an answer nobody can give.
  auto r = git::run({{"clone", "--", *url, dest->string()}, git::Access::Write, /*no_prompt=*/true});
  if (!r) return std::unexpected("Failed to start git clone: " + r.error());
  if (!r->success) {
    std::string err = git::trimmed(r->err);
    return std::unexpected(err.empty() ? std::string("git clone failed") : err);
  }
  // The folder exists only now, so this is the first point at which its path can be made
  // canonical. The text noted as created is the same one the reply carries.
  std::string path = path_text(git::canonical_or_self(*dest));
  note_created_folder(path);
  return ClonedRepo{path, *url};
}

GitResult<CreatedRepo> git_create_private_repo(std::string_view destination_parent, std::string_view directory_name) {
  auto parent = existing_parent(destination_parent);
  if (!parent) return std::unexpected(parent.error());
  auto name = validate_folder_name(directory_name);
  if (!name) return std::unexpected(name.error());
  auto dest = free_destination(*parent, *name);
  if (!dest) return std::unexpected(dest.error());
  // mkdir fails on an existing name, even if it appeared after the check above. Past this line the
  // folder is known to be made by this call, which is what permits remove_folder to delete it with
  // its contents.
  if (::mkdir(dest->c_str(), 0777) != 0)
    return std::unexpected("Failed to create project folder: " + core::os_error_text(errno));

  auto remove_folder = [&] {
    // The error_code form reports a failed removal without throwing, and the value is ignored so
    // that the caller gets the git error.
    std::error_code ec;
    fs::remove_all(*dest, ec);
  };
  auto r = git::run({git::in(*dest, {"init"}), git::Access::Write});
  if (!r) {
    remove_folder();
    return std::unexpected("Failed to start git init: " + r.error());
  }
  if (!r->success) {
    // With the folder gone, a second try with the same name does not stop at "Destination already
    // exists".
    remove_folder();
    std::string err = git::trimmed(r->err);
    return std::unexpected(err.empty() ? std::string("git init failed") : err);
  }
  std::string path = path_text(git::canonical_or_self(*dest));
  note_created_folder(path);
  return CreatedRepo{path};
}

}  // namespace corvel::app
