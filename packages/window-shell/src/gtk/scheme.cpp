// The page scheme: serves the embedded asset table at `<scheme>://<host>/`, with the
// content-security policy on every HTML response.

#include "impl.hpp"

#include <corvel/shell/assets.hpp>

#include <iostream>

namespace corvel::shell {
namespace fs = std::filesystem;
namespace {

void fail_request(WebKitURISchemeRequest* request, const std::string& text) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const Context& ctx = *impl->ctx;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only the application's own host is served; anything else on the scheme is refused.
  std::string prefix = ctx.origin() + "/";
  std::string_view u(uri ? uri : "");
  if (!(u.starts_with(prefix) || u == ctx.origin())) return fail_request(request, "unknown host");
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = find_asset(ctx.assets, path && *path ? path : "/");
  if (!asset) return fail_request(request, "the page is not embedded in this build");
  auto bytes = asset_bytes(*asset);
  if (!bytes) return fail_request(request, bytes.error());

  auto* heap = new std::string(std::move(*bytes));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      heap->data(), static_cast<gssize>(heap->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "corvel-bytes", heap, [](gpointer p) { delete static_cast<std::string*>(p); });
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(heap->size()));
  std::string type(content_type_for(asset->path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header list replaces the response's own, so the type goes in it as well.
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (type == "text/html") {
    std::string policy = policy_text(ctx, asset->path);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", ctx.origin().c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void App::Impl::register_scheme() {
  fs::path web_data = data_dir / "webview";
  fs::path web_cache = data_dir / "webview-cache";
  data_manager = webkit_website_data_manager_new("base-data-directory", web_data.c_str(), "base-cache-directory",
                                                 web_cache.c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context, ctx->page_scheme.c_str(), serve, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, ctx->page_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ctx->page_scheme.c_str());
}

}  // namespace corvel::shell
