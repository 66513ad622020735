/*
 * Keeps one file of terminal output per pane in a folder under the app data dir, named after the
 * pane id. Save, load and delete all get their path from scrollback_file, which refuses a
 * malformed id before it becomes part of a path. A save writes a temporary file and renames it
 * over the real one, so a load finds either the old text or the new. A pane without a file is a
 * normal case for load and delete, not an error.
 */
#include <corvel/app/scrollback.hpp>
#include <corvel/protocol/socket.hpp>

#include <corvel/base/paths.hpp>
#include <corvel/base/util.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvel::app {
namespace {

// Neither '.' nor '/' is accepted, so an id like "../x" cannot lead out of the scrollback folder.
bool is_pane_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Descriptors are owned the one way the wire library owns them.
using Fd = corvel::protocol::UniqueFd;

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::os_error_text(errno));
    }
    // Zero bytes taken would leave the view unchanged and the loop would never end.
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    // A write may take only part: of 10 bytes with 4 taken, the next turn offers the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The error is the raw errno, because scrollback_load must tell ENOENT from other failures.
std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  Fd guard(fd);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

bool is_valid_pane_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxPaneIdLen) return false;
  for (char c : id)
    if (!is_pane_id_char(c)) return false;
  return true;
}

// Returns a view into the text, at most limit bytes long. The cut moves forward past continuation
// bytes: for "éa" (C3 A9 61) and limit 2, it starts at A9, steps to 61 and returns "a".
std::string_view utf8_tail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t start = text.size() - limit;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

std::expected<std::filesystem::path, std::string> scrollback_dir(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("Failed to resolve app data dir: " + dir.error());
  return *dir / "scrollback";
}

std::expected<std::filesystem::path, std::string> scrollback_file(const AppHandle& app, std::string_view pane_id) {
  if (!is_valid_pane_id(pane_id)) return std::unexpected(std::string(kInvalidPaneId));
  auto dir = scrollback_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return *dir / (std::string(pane_id) + ".bin");
}

std::expected<void, std::string> scrollback_save(const AppHandle& app, std::string_view pane_id,
                                                 std::string_view payload) {
  // The id is checked before any folder is created, so a bad one leaves nothing on disk.
  auto file = scrollback_file(app, pane_id);
  if (!file) return std::unexpected(file.error());
  auto dir = scrollback_dir(app);
  if (!dir) return std::unexpected(dir.error());
  if (auto ec = core::create_private_dirs(*dir)) {
    return std::unexpected("Failed to create scrollback dir: " + core::os_error_text(ec.value()));
  }

  // Cutting between characters matters later: scrollback_load discards a file that is not valid
  // UTF-8.
  std::string_view kept = utf8_tail(payload);
  // It sits beside the final file because rename cannot cross file systems.
  std::filesystem::path tmp = *dir / (std::string(pane_id) + ".bin.tmp");
  // Terminal output can carry secrets: only the user may read it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("Failed to open scrollback tmp: " + core::os_error_text(errno));
  {
    Fd guard(fd);
    // A reused temporary file keeps its old mode; make sure it is private.
    (void)::fchmod(fd, 0600);
    if (auto w = write_all(fd, kept); !w) return std::unexpected("Failed to write scrollback: " + w.error());
    // A failed sync still leaves the rename atomic for readers; only power-loss durability suffers.
    (void)::fsync(fd);
  }
  if (::rename(tmp.c_str(), file->c_str()) != 0) {
    return std::unexpected("Failed to commit scrollback: " + core::os_error_text(errno));
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> scrollback_load(const AppHandle& app, std::string_view pane_id) {
  auto file = scrollback_file(app, pane_id);
  if (!file) return std::unexpected(file.error());
  auto bytes = read_file(*file);
  if (!bytes) {
    // An empty optional means no file; a file of zero bytes gives an empty string instead.
    if (bytes.error() == ENOENT) return std::optional<std::string>{};
    return std::unexpected("Failed to read scrollback: " + core::os_error_text(bytes.error()));
  }
  if (!core::is_valid_utf8(*bytes)) {
    (void)::unlink(file->c_str());
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<void, std::string> scrollback_delete(const AppHandle& app, std::string_view pane_id) {
  auto file = scrollback_file(app, pane_id);
  if (!file) return std::unexpected(file.error());
  if (::unlink(file->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("Failed to delete scrollback: " + core::os_error_text(errno));
  }
  return {};
}

}  // namespace corvel::app
