/*
 * Finds embedded assets for request paths, names their content type, unpacks them and builds the
 * page's content policy. A request path is first normalised, then tried against the table in
 * several forms, ending at the page document. The Asset found points into the caller's table, and
 * its bytes stay Brotli-compressed until asset_bytes() decodes them.
 */
#include <corvel/shell/assets.hpp>

#include <corvel/base/paths.hpp>
#include <corvel/base/util.hpp>

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace corvel::shell {
namespace {

std::string normalise_path(std::string_view raw) {
  // The query and fragment are cut before decoding, so an encoded %3F or %23 stays part of the
  // path.
  raw = raw.substr(0, raw.find_first_of("?#"));
  std::string out = raw.starts_with('/') ? "" : "/";
  return out + core::percent_decode(raw);
}

const Asset* exact(std::span<const Asset> table, std::string_view path) {
  // Binary search: the table must be sorted by path in byte order, or existing entries are missed.
  auto it =
      std::lower_bound(table.begin(), table.end(), path, [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it != table.end() && it->path == path) return &*it;
  return nullptr;
}

}  // namespace

// For "/docs/" this tries "/docs/", "/docs/.html", "/docs/index.html" and then the page document.
// The result is null when the table lacks that last one too.
const Asset* find_asset(std::span<const Asset> table, std::string_view request_path) {
  std::string path = normalise_path(request_path);
  if (auto* a = exact(table, path)) return a;
  if (auto* a = exact(table, path + ".html")) return a;
  std::string dir = path;
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  // The root becomes empty so that the next lookup asks for "/index.html", not "//index.html".
  if (dir == "/") dir.clear();
  if (auto* a = exact(table, dir + "/index.html")) return a;
  return exact(table, kPageDocument);
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"cjs", "text/javascript"},   {"css", "text/css"},
      {"json", "application/json"}, {"map", "application/json"},
      {"wasm", "application/wasm"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},       {"ico", "image/x-icon"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"txt", "text/plain"},        {"webmanifest", "application/manifest+json"},
  }};
  auto base = core::path_last_segment(path);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(base.substr(dot + 1));
  // Lowercased to match the table's keys, so "PNG" finds png.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

std::expected<std::string, std::string> asset_bytes(const Asset& asset) {
  std::string out(asset.size, '\0');
  // Passed in as the buffer's capacity and set by the decoder to the length written; a stream that
  // ends short of the recorded size is refused as well.
  std::size_t decoded = asset.size;
  auto rc =
      BrotliDecoderDecompress(asset.stored_size, asset.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
    return std::unexpected("embedded asset " + std::string(asset.path) + " is corrupt");
  return out;
}

std::string policy_text(const Context& ctx, std::string_view page_path) {
  std::string out;
  for (const auto& d : ctx.policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += ' ' + s;
    // Hashes go on script-src alone: the shared ones first, then those of the page being served.
    // Without that directive in the policy, no hash is written.
    if (d.name == "script-src") {
      for (const auto& h : ctx.script_hashes) out += ' ' + h;
      for (const auto& [page, hashes] : ctx.page_script_hashes)
        if (page == page_path)
          for (const auto& h : hashes) out += ' ' + h;
    }
  }
  return out;
}

}  // namespace corvel::shell
