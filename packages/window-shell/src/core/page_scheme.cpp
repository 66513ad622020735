/*
 * Answers a page's request from the embedded assets, or returns an error text when the host, the
 * asset or its bytes cannot be had.
 */
#include <corvel/shell/page_scheme.hpp>

#include <corvel/shell/assets.hpp>

namespace corvel::shell {

std::expected<SchemeResponse, std::string> respond_page_request(const Context& ctx, const SchemeRequest& req) {
  // Only the application's own host is served; anything else on the scheme is refused.
  const std::string origin = ctx.origin();
  if (!(req.uri.starts_with(origin + "/") || req.uri == origin)) return std::unexpected(std::string("unknown host"));
  const Asset* asset = find_asset(ctx.assets, req.path.empty() ? "/" : req.path);
  if (!asset) return std::unexpected(std::string("the page is not embedded in this build"));
  auto bytes = asset_bytes(*asset);
  if (!bytes) return std::unexpected(bytes.error());

  SchemeResponse r;
  r.content_type = content_type_for(asset->path);
  r.headers.emplace_back("Content-Type", r.content_type);
  // The match is exact, so only assets typed as plain text/html carry the policy.
  if (r.content_type == "text/html") r.headers.emplace_back("Content-Security-Policy", policy_text(ctx, asset->path));
  r.headers.emplace_back("Access-Control-Allow-Origin", origin);
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(*bytes);
  return r;
}

}  // namespace corvel::shell
