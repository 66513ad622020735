#pragma once

// The page scheme as a plain responder: a request's address in, the status, headers and
// body to answer with out. The backend only adapts its web view's scheme requests to it.

#include <corvel/shell/context.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::shell {

struct SchemeRequest {
  std::string_view uri;   // the whole address, scheme and host included
  std::string_view path;  // its path as the web view parsed it; empty means "/"
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  // The complete header list: it replaces the web view's own, so the type is among them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The asset that answers `req` (assets.hpp's fallback order), with its content type, the
// policy on HTML, the page origin as the only origin allowed to read it and no caching. A
// request for another host, a build without the page document and an asset that does not
// decompress answer an error text instead: the request fails, nothing is served.
std::expected<SchemeResponse, std::string> respond_page_request(const Context& ctx, const SchemeRequest& req);

}  // namespace corvel::shell
