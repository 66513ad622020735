#pragma once

// Serving the page from the embedded asset table.

#include <corvel/shell/context.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvel::shell {

inline constexpr std::string_view kPageDocument = "/index.html";

// The entry that answers a request path: the exact path (query and fragment ignored, %XX
// decoded), then the path with ".html" appended, then with "/index.html" appended, and
// last the page document. Null only when the table has no document either.
const Asset* find_asset(std::span<const Asset> table, std::string_view request_path);

// The MIME type of a path by its extension; scripts are text/javascript.
std::string_view content_type_for(std::string_view path);

// The decompressed bytes of an entry.
std::expected<std::string, std::string> asset_bytes(const Asset& asset);

// The content-security policy sent with an HTML response of `page_path`: the context's
// directives in order, the injected scripts' hashes (and the page's own) added to
// script-src.
std::string policy_text(const Context& ctx, std::string_view page_path);

}  // namespace corvel::shell
