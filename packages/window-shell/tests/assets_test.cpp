// Asset lookup, content types and the policy text, against a small table compressed with
// the same encoder the build uses.

#include <corvel/shell/assets.hpp>

#include "support/asset_table.hpp"

#include <gtest/gtest.h>

namespace corvel::shell {
namespace {

using test_support::AssetTable;

// Folds the lookup and the decoding into one string, so a table row can compare bodies directly.
// The two markers keep a path that was not found apart from an asset that was found but could not
// be decoded.
std::string served(const AssetTable& t, std::string_view request) {
  const Asset* a = find_asset(t.span(), request);
  if (!a) return "<none>";
  auto bytes = asset_bytes(*a);
  return bytes ? *bytes : "<corrupt>";
}

// "/docs" and "/docs/index.html" are both in the table on purpose, with different bodies, so the
// "/docs" row shows which one wins. "/guide" has only the index form and so reaches the later
// step.
TEST(AssetLookup, FollowsTheFallbackOrder) {
  AssetTable t;
  t.add("/index.html", "document");
  t.add("/assets/index-abc.js", "script");
  t.add("/about.html", "about page");
  t.add("/docs/index.html", "docs index");
  t.add("/docs", "docs exact");
  t.add("/guide/index.html", "guide index");
  struct Case {
    const char* request;
    const char* body;
  } cases[] = {
      {"/index.html", "document"},
      {"/assets/index-abc.js", "script"},
      {"/assets/index-abc.js?v=3", "script"},  // the query plays no part in the lookup
      {"/assets/index-abc.js#frag", "script"},
      {"/assets/index%2Dabc.js", "script"},  // percent-decoded
      {"/about", "about page"},              // ".html" appended
      {"/docs", "docs exact"},               // the exact path wins over "/index.html"
      {"/guide", "guide index"},             // "/index.html" appended
      {"/guide/", "guide index"},
      {"/", "document"},
      {"", "document"},
      {"/missing/deep/path.js", "document"},  // an unknown path gets the document
      {"/assets/index-abc.jsx", "document"},
  };
  // The request is printed on failure, since the rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(served(t, c.request), c.body) << c.request;
}

// The fallback for unknown paths is itself an entry of the table. Without "/index.html" there is
// nothing to fall back to, and the caller gets a null pointer it has to check for.
TEST(AssetLookup, NoDocumentMeansNoAnswer) {
  AssetTable t;
  t.add("/assets/a.js", "x");
  EXPECT_EQ(find_asset(t.span(), "/nope"), nullptr);
}

// The asset is built by hand because the table helper would compress its input properly. The error
// must name the asset's path, so that a failure can be traced to its entry.
TEST(AssetLookup, CorruptBytesAreAnErrorNotGarbage) {
  static const std::uint8_t junk[] = {1, 2, 3, 4, 5};
  Asset a{"/index.html", junk, sizeof junk, 40};
  auto r = asset_bytes(a);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("/index.html"), std::string::npos);
}

// The less obvious rows: "/a/b.JSON" shows that case is ignored, and "/dir.d/noext" that a dot in
// a directory name does not start an extension. Missing and unknown extensions share the generic
// binary type.
TEST(ContentType, FollowsTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-x.js", "text/javascript"},
      {"/assets/w.mjs", "text/javascript"},
      {"/assets/index-x.css", "text/css"},
      {"/assets/codicon-x.ttf", "font/ttf"},
      {"/assets/f.woff2", "font/woff2"},
      {"/a/b.JSON", "application/json"},
      {"/logo.svg", "image/svg+xml"},
      {"/i.png", "image/png"},
      {"/m.wasm", "application/wasm"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
      {"/x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(Policy, SevenDirectivesInOrderWithHashesInScriptSrc) {
  Context ctx;
  ctx.policy = {{"default-src", {"'self'", "corvel:"}},
                {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
                {"style-src", {"'self'", "'unsafe-inline'"}},
                {"img-src", {"'self'", "data:", "blob:"}},
                {"font-src", {"'self'", "data:"}},
                {"connect-src", {"'self'", "ipc:"}},
                {"worker-src", {"'self'", "blob:"}}};
  // These hashes go to every page asked for here, after the sources script-src already lists; the
  // per-page ones are added behind them.
  ctx.script_hashes = {"'sha256-AAA='", "'sha256-BBB='"};
  ctx.page_script_hashes = {{"/index.html", {}}, {"/other.html", {"'sha256-CCC='"}}};
  // "/index.html" has an empty list of its own, so script-src ends with the two shared hashes. The
  // whole text is compared, which also fixes the directive order, the "; " separator and the
  // absence of a trailing semicolon.
  EXPECT_EQ(policy_text(ctx, "/index.html"),
            "default-src 'self' corvel:; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
            "connect-src 'self' ipc:; worker-src 'self' blob:");
  // Matching through "; style-src" shows that the page's own hash comes last in script-src and
  // does not spill into the next directive.
  EXPECT_NE(policy_text(ctx, "/other.html").find("'sha256-BBB=' 'sha256-CCC='; style-src"), std::string::npos);
}

}  // namespace
}  // namespace corvel::shell
