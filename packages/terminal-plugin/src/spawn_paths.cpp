#include <corvel/plugin/commands.hpp>

#include <climits>
#include <cstdlib>

namespace corvel::plugin {

namespace fs = std::filesystem;

namespace {

// Splits a path into its components, leaving out empty and "." ones.
struct SplitPath {
  bool absolute = false;
  bool has_dotdot = false;
  std::vector<std::string_view> parts;
};

SplitPath split_path(std::string_view p) {
  SplitPath out;
  out.absolute = !p.empty() && p.front() == '/';
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") out.has_dotdot = true;
    if (!part.empty() && part != ".") out.parts.push_back(part);
    i = j + 1;
  }
  return out;
}

// Lexical normal form: ".." takes back the component before it.
std::vector<std::string_view> lexically_normal_parts(const SplitPath& s) {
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
  if (opts.cwd.find('\0') == std::string::npos) {
    if (char* real = ::realpath(opts.cwd.c_str(), nullptr)) {
      base = real;
      std::free(real);
    }
  }
  SplitPath b = split_path(base);
  SplitPath r = split_path(opts.transcript_dir);
  bool inside = false;
  // A ".." component is refused outright: "<cwd>/../../x" names a folder outside the cwd
  // while its leading components still match.
  if (!r.has_dotdot) {
    auto bp = lexically_normal_parts(b);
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
