#pragma once

// Reading a release archive (.tar.gz of the installed tree) and writing it into a fresh
// folder. The archive comes from the network: every entry is checked before the first byte
// is written, so an archive that would reach outside its folder writes nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::shell::targz {

// gzip (one or more members) to bytes; refuses output beyond `max_size`.
std::expected<std::string, std::string> gunzip(std::span<const std::uint8_t> gz, std::size_t max_size);

struct Entry {
  enum class Kind { File, Dir, Symlink, Hardlink };
  Kind kind = Kind::File;
  std::string path;       // normalised, relative, no "." or ".." components
  std::string link;       // symlink target as stored, or the hard link's normalised path
  unsigned mode = 0644;   // permission bits only
  std::string_view data;  // file contents, a view into the tar bytes
};

// ustar with pax ("x": path, linkpath, size) and GNU long names ("L", "K"). Refuses absolute
// paths, "..", links that lead outside, entries reached through a link, duplicates and any
// other entry type (devices, FIFOs).
std::expected<std::vector<Entry>, std::string> read_tar(std::string_view tar);

// Writes `entries` into `dest`, an existing empty folder, without following any link.
std::expected<void, std::string> extract(const std::vector<Entry>& entries, const std::filesystem::path& dest);

}  // namespace corvel::shell::targz
