#pragma once

// The generated application context: everything the window shell needs to know about the
// application, built once at start-up from data compiled into the program and read-only
// afterwards. GTK-free, so the build tooling and the tests use it directly.

#include <corvel/shell/acl.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::shell {

// One embedded file: its request path ("/index.html", "/assets/index-abc.js") and its
// Brotli-compressed bytes. `size` is the decompressed length.
struct Asset {
  std::string_view path;
  const std::uint8_t* data = nullptr;
  std::size_t stored_size = 0;
  std::size_t size = 0;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a path of the asset table, relative to the page origin
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  // The macOS overlay title bar; on Linux the window keeps its normal decorations.
  bool overlay_title_bar = false;
  bool visible = true;
  bool focus = true;
};

struct PolicyDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;

  std::vector<WindowConfig> windows;
  std::vector<PolicyDirective> policy;
  // Source expressions ('sha256-…') of the scripts the shell injects, added to script-src.
  std::vector<std::string> script_hashes;
  // Hashes of each page's own inline scripts, by path.
  std::vector<std::pair<std::string, std::vector<std::string>>> page_script_hashes;

  // Sorted by path (the generator guarantees it), so lookups are binary searches.
  std::span<const Asset> assets;

  // Plugin settings by plugin name, e.g. "updater": {"active", "endpoints", "pubkey"}.
  nlohmann::json plugin_settings = nlohmann::json::object();

  Acl acl;

  // The page's origin: `<page_scheme>://<page_host>`.
  std::string page_scheme = "corvel";
  std::string page_host = "localhost";
  std::string origin() const { return page_scheme + "://" + page_host; }
};

}  // namespace corvel::shell
