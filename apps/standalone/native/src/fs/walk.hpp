#pragma once

// Descriptor walks inside a workspace root: the canonical, link-free components of a target
// are opened one by one from a descriptor of the root with O_NOFOLLOW, so a link planted
// after the canonicalisation is met and refused instead of followed.

#include <corvel/base/util.hpp>
#include <corvel/protocol/socket.hpp>

#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::app::fs::detail {

// Descriptors are owned the one way the wire library owns them.
using Fd = corvel::protocol::UniqueFd;

inline std::string sys_error(int err) {
  return core::os_error_text(err);
}

// The components of `target` after those of `root` (both canonical, target at or below root).
std::vector<std::string> components_below(const std::filesystem::path& root, const std::filesystem::path& target);

// The relative path of `target` below `root` as page text: components joined with "/",
// lossy UTF-8; "" for the root itself.
std::string relative_text(const std::filesystem::path& root, const std::filesystem::path& target);

// The folder that holds the target, open (O_PATH), and the target's last component; for the
// root itself `name` is "." and `dir` the root.
struct Located {
  Fd dir;
  std::string name;
  bool is_root = false;
};

// Opens the root and walks to the target's folder. A component that has become a link
// answers kPathEscapes; any other failure kPathUnavailable with the system's text.
std::expected<Located, std::string> locate(const std::filesystem::path& root, const std::filesystem::path& target);

// Walks `components` from `dir` (each a real folder, opened O_PATH|O_NOFOLLOW). The error is
// the errno of the failing step; ELOOP stands for a link met on the way.
std::expected<Fd, int> walk_dirs(int dir, const std::vector<std::string>& components);

// Writes all of `data` to `fd`; the errno of a failure.
int write_all(int fd, std::string_view data);
// Reads `fd` to its end, at most `limit` + 1 bytes (so an overrun is seen without reading
// on); the errno of a failure.
int read_bounded(int fd, std::uint64_t limit, std::string& out, std::uint64_t size_hint = 0);
// Makes the file durable (fsync; F_FULLFSYNC where the platform has it), retried while
// interrupted. The errno of a failure.
int full_sync(int fd);

// Creates `tmp` exclusively in `dir` (never through a link; mode 0666 before the umask, or
// `mode`), writes `data`, makes it durable, closes it and renames it to `final_name`. The
// errno of the failing step; a temporary file that was made is removed again then, so
// failures on a full disk do not fill it further. Without `replace`, the file is put in place
// only where nothing has `final_name` (EEXIST otherwise).
int write_via_temp(int dir, const std::string& tmp, const std::string& final_name, std::string_view data,
                   std::optional<mode_t> mode, bool replace = true);

}  // namespace corvel::app::fs::detail
