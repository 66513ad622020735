#pragma once

// Replacing the installed tree with a verified release archive. The new tree is written into
// a private folder beside the install folder (same file system, so the swap is a rename) and
// exchanged with the install folder in one step; any failure leaves the old tree in place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace corvel::shell::update {

struct InstallLimits {
  std::size_t max_unpacked = std::size_t(1) << 30;
};

// `archive` is the .tar.gz whose signature has already been checked. `executable` is the
// running program's file name, which the new tree must hold so the restart finds it.
std::expected<void, std::string> install_archive(const std::filesystem::path& install_dir,
                                                 std::span<const std::uint8_t> archive, const std::string& executable,
                                                 InstallLimits limits = {});

// The folder holding the running executable's installed path.
std::filesystem::path install_dir_of(const std::filesystem::path& executable);

}  // namespace corvel::shell::update
