/*
 * Accepts a requested transcript folder only if its path lies within the session's working
 * directory, otherwise substitutes one below it, and looks up the shell integration folder among
 * the host's resources.
 */
#include <corvel/plugin/commands.hpp>

#include <corvel/base/paths.hpp>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace corvel::plugin {

namespace fs = std::filesystem;

namespace {

bool has_dotdot(const core::PathComponents& s) {
  return std::find(s.parts.begin(), s.parts.end(), "..") != s.parts.end();
}

// Lexical normal form: ".." takes back the component before it.
std::vector<std::string_view> lexically_normal_parts(const core::PathComponents& s) {
  // For example, "/a/../b" gives "b" and "/.." gives nothing, while the relative "../x" keeps its
  // leading ".." because there is no component to take back.
  std::vector<std::string_view> out;
  for (auto part : s.parts) {
    if (part == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!s.absolute)
        out.push_back(part);
    } else {
      out.push_back(part);
    }
  }
  return out;
}

}  // namespace

std::string safe_transcript_dir(const core::SpawnOpts& opts) {
  std::string base = opts.cwd;
  // c_str() would end at an embedded NUL and resolve a different, shorter path. When realpath
  // fails, as for a missing folder, the cwd is compared as it was spelled.
  if (opts.cwd.find('\0') == std::string::npos) {
    if (char* real = ::realpath(opts.cwd.c_str(), nullptr)) {
      base = real;
      std::free(real);
    }
  }
  const core::PathComponents b = core::path_components(base);
  const core::PathComponents r = core::path_components(opts.transcript_dir);
  bool inside = false;
  // A ".." component is refused outright: "<cwd>/../../x" names a folder outside the cwd
  // while its leading components still match.
  if (!has_dotdot(r)) {
    auto bp = lexically_normal_parts(b);
    // An empty cwd has no components and matches either kind of path, so "/anything" is accepted
    // as it stands.
    bool same_root = b.parts.empty() && !b.absolute ? true : b.absolute == r.absolute;
    if (same_root && bp.size() <= r.parts.size()) {
      inside = true;
      for (std::size_t i = 0; i < bp.size(); ++i) {
        if (bp[i] != r.parts[i]) {
          inside = false;
          break;
        }
      }
    }
  }
  if (inside) return opts.transcript_dir;
  return (fs::path(base) / ".corvel" / "transcripts").string();
}

std::optional<std::string> find_shell_integration_dir(const shell::Host& host) {
  auto dir = core::find_shell_integration_dir(host.resource_dir());
  if (!dir) return std::nullopt;
  return dir->string();
}

}  // namespace corvel::plugin
