// The page scheme, the WebKit side: a scheme request is handed to the page's responder
// (corvel/shell/page_scheme.hpp) and its answer, or its refusal, handed back to WebKit.

#include "impl.hpp"

#include "../glib/handles.hpp"

#include <corvel/base/paths.hpp>
#include <corvel/shell/page_scheme.hpp>

#include <iostream>

namespace corvel::shell {
namespace fs = std::filesystem;
namespace {

void fail_request(WebKitURISchemeRequest* request, const std::string& text) {
  GErrorHolder err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str()));
  webkit_uri_scheme_request_finish_error(request, err.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = respond_page_request(*impl->ctx, SchemeRequest{uri ? uri : "", path ? path : ""});
  if (!answer) return fail_request(request, answer.error());

  // The stream reads the body in place; the body lives as long as the stream.
  auto* body = new std::string(std::move(answer->body));
  auto stream = adopt_object(
      g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), [](gpointer) {}));
  g_object_set_data_full(G_OBJECT(stream.get()), "corvel-bytes", body,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  auto response = adopt_object(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
  webkit_uri_scheme_response_set_content_type(response.get(), answer->content_type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer->status), nullptr);
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void App::Impl::register_scheme() {
  fs::path web_data = data_dir / "webview";
  // The web view's cache is a cache: it belongs with the user's caches, not with the data
  // that is kept (and backed up). Earlier builds kept it in the data folder.
  fs::path web_cache = cache_dir / "webview";
  if (auto ec = core::create_private_dirs(web_cache))
    std::cerr << "[corvel-shell] cannot create " << web_cache.string() << ": " << ec.message() << std::endl;
  std::error_code ec;
  fs::remove_all(data_dir / "webview-cache", ec);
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
