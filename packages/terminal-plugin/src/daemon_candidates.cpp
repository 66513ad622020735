/*
 * Builds an ordered list of paths where the daemon binary may be and picks the first that is a
 * regular file. The environment override leads, then the host's resource directory, the
 * executable's directory and the development tree. Nothing is checked on disk until the list is
 * complete.
 */
#include <corvel/plugin/daemon_client.hpp>

#include <corvel/base/util.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace corvel::plugin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTargetSuffix = "aarch64-apple-darwin";

std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !core::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool is_regular_target(const fs::path& p) {
  struct stat st;
  // stat follows symlinks, so a link to a regular file counts; a directory or dangling link does
  // not.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> binary_names(const std::string& base) {
  return {base, base + "-" + kTargetSuffix};
}

std::vector<fs::path> DaemonClient::daemon_candidates() const {
  std::vector<fs::path> out;
  if (auto bin = utf8_env("CORVEL_DAEMON_BIN")) out.emplace_back(*bin);
  auto names = binary_names("corveld");
  auto add_dir = [&](const fs::path& dir) {
    for (const auto& n : names) {
      out.push_back(dir / n);
      out.push_back(dir / "binaries" / n);
    }
  };
  if (auto res = host_.resource_dir(); !res.empty()) add_dir(res);
  // An option set to an empty path turns its lookup off; only an unset one falls back.
  std::optional<fs::path> exe_dir = options_.executable_dir;
  if (!exe_dir) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) exe_dir = exe.parent_path();
  }
  if (exe_dir && !exe_dir->empty()) add_dir(*exe_dir);
  std::optional<fs::path> root = options_.dev_root;
#ifdef CORVEL_PLUGIN_SOURCE_DIR
  if (!root) {
    fs::path src(CORVEL_PLUGIN_SOURCE_DIR);
    // From /r/packages/plugin the root is /r. The last test stops /a, since "/" is its own parent
    // and passes has_parent_path.
    if (src.has_parent_path() && src.parent_path().has_parent_path() && src.parent_path() != src.root_path())
      root = src.parent_path().parent_path();
  }
#endif
  if (root && !root->empty()) {
    out.push_back(*root / "target" / "debug" / "corveld");
    out.push_back(*root / "target" / "release" / "corveld");
  }
  return out;
}

std::optional<fs::path> DaemonClient::find_daemon_binary() const {
  for (auto& c : daemon_candidates())
    if (is_regular_target(c)) return c;
  return std::nullopt;
}

}  // namespace corvel::plugin
