// The page scheme's answers without a web view: which asset a request gets, the headers it
// carries, and the requests that fail instead of being served.
#include <corvel/shell/page_scheme.hpp>

#include "support/asset_table.hpp"

#include <gtest/gtest.h>

#include <map>

namespace corvel::shell {
namespace {

using test_support::AssetTable;
using Headers = std::map<std::string, std::string>;

// The context only views the assets, so table_ is declared before ctx_ and outlives it. Tests may
// point ctx_.assets at another table to change what is embedded.
class PageScheme : public ::testing::Test {
 protected:
  PageScheme() {
    table_.add("/index.html", "<!doctype html>document");
    table_.add("/assets/index-abc.js", "script");
    table_.add("/assets/index-abc.css", "style");
    ctx_.assets = table_.span();
    ctx_.policy = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}};
    // The hash is kept apart from the policy and joined to script-src when the header is written,
    // leaving default-src as it was given.
    ctx_.script_hashes = {"'sha256-AAA='"};
  }
  std::expected<SchemeResponse, std::string> get(std::string_view uri, std::string_view path) {
    return respond_page_request(ctx_, SchemeRequest{uri, path});
  }
  // A map keeps one value per name and would hide a header sent twice, so the header counts are
  // taken from the response itself.
  static Headers headers_of(const SchemeResponse& r) { return {r.headers.begin(), r.headers.end()}; }

  AssetTable table_;
  Context ctx_;
};

// The host is judged from the full address and the asset from the path, so a query such as ?v=2
// has no effect on the lookup. An empty path and any path not in the table, dotted or
// percent-encoded ones included, lead to the document.
TEST_F(PageScheme, AnswersAnAssetWithItsTypeAndThePolicyOnHtmlOnly) {
  struct Case {
    const char* uri;
    const char* path;
    const char* body;
    const char* type;
  } cases[] = {
      {"corvel://localhost/index.html", "/index.html", "<!doctype html>document", "text/html"},
      {"corvel://localhost/assets/index-abc.js?v=2", "/assets/index-abc.js", "script", "text/javascript"},
      {"corvel://localhost/assets/index-abc.css", "/assets/index-abc.css", "style", "text/css"},
      {"corvel://localhost", "", "<!doctype html>document", "text/html"},
      // An unknown path gets the document, never a file of the disk: the table is all there is.
      {"corvel://localhost/nope.png", "/nope.png", "<!doctype html>document", "text/html"},
      {"corvel://localhost/../../etc/passwd", "/../../etc/passwd", "<!doctype html>document", "text/html"},
      {"corvel://localhost/assets/%2e%2e/%2e%2e/etc/passwd", "/assets/%2e%2e/%2e%2e/etc/passwd",
       "<!doctype html>document", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = get(c.uri, c.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->content_type, c.type);
    Headers h = headers_of(*r);
    EXPECT_EQ(h["Content-Type"], c.type);
    EXPECT_EQ(h["Access-Control-Allow-Origin"], "corvel://localhost");
    EXPECT_EQ(h["Cache-Control"], "no-store");
    if (std::string_view(c.type) == "text/html") {
      EXPECT_EQ(h["Content-Security-Policy"], "default-src 'self'; script-src 'self' 'sha256-AAA='");
      // Three headers go with every asset and the policy makes the fourth; the exact count catches
      // an unexpected extra.
      EXPECT_EQ(r->headers.size(), 4u);
    } else {
      EXPECT_FALSE(h.contains("Content-Security-Policy"));
      EXPECT_EQ(r->headers.size(), 3u);
    }
  }
}

TEST_F(PageScheme, RefusesOtherHostsAndAPageThatIsNotThere) {
  for (const char* uri : {"corvel://evil/index.html", "corvel://localhost.evil/index.html", "corvel://localhostx",
                          "other://localhost/index.html", ""}) {
    // The path is a good one in every case, so only the address can cause the refusal.
    auto r = get(uri, "/index.html");
    ASSERT_FALSE(r) << uri;
    EXPECT_EQ(r.error(), "unknown host") << uri;
  }

  // The fallback for unknown paths needs /index.html; without it the request fails instead of
  // returning an empty page.
  AssetTable no_document;
  no_document.add("/assets/a.js", "x");
  ctx_.assets = no_document.span();
  auto missing = get("corvel://localhost/other", "/other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the page is not embedded in this build");

  static const std::uint8_t junk[] = {1, 2, 3, 4, 5};
  const Asset corrupt[] = {{"/index.html", junk, sizeof junk, 40}};
  // An asset that is found but cannot be unpacked is an error of its own, naming the table entry
  // and not the requested path.
  ctx_.assets = corrupt;
  auto broken = get("corvel://localhost/", "/");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "embedded asset /index.html is corrupt");
}

}  // namespace
}  // namespace corvel::shell
