#pragma once

// Replacing an installation with a verified release archive. The updater only ever replaces
// a prefix it owns: a folder of its own (such as ~/.local/opt/osmira or /opt/osmira) that
// holds the program as bin/<program> and, in kInstallManifest, the list of everything the
// installation put there. A program in a package manager's folders (/usr) or in any other
// folder (a build tree, ~/.local/bin) is refused.
//
// The new tree is written into a private folder beside the prefix (same file system, so the
// swap is a rename), every entry of the prefix that the installation did not put there is
// carried into it (hard links, so nothing is copied), and the two are exchanged in one step;
// any failure before leaves the old tree as it was.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace corvel::shell::update {

// In the prefix's root: the first line kInstallManifestHeader, then one path per line,
// relative to the prefix, folders ending in "/".
inline constexpr std::string_view kInstallManifest = ".osmira-install";
inline constexpr std::string_view kInstallManifestHeader = "# com.tarvo.osmira installed files 1";

struct InstallLimits {
  std::size_t max_unpacked = std::size_t(1) << 30;
};

struct OwnedPrefix {
  std::filesystem::path root;       // canonical
  std::string program;              // "bin/<program>"
  std::set<std::string> installed;  // the manifest's entries
};

// The folders the system's package manager owns; a program below any of them is the
// package manager's to update.
bool under_package_manager(const std::filesystem::path& canonical);

// The owned prefix of the running program's installed path, or why the updater may not
// replace it (the text is shown to the user as it is).
std::expected<OwnedPrefix, std::string> owned_prefix_of(const std::filesystem::path& executable);

// `archive` is the .tar.gz (the prefix's tree) whose signature has already been checked.
std::expected<void, std::string> install_archive(const OwnedPrefix& prefix, std::span<const std::uint8_t> archive,
                                                 InstallLimits limits = {});

}  // namespace corvel::shell::update
