// The generated context as the build produced it: identity, window table, policy, updater
// settings, the embedded page and the grant table.

#include <corvel/shell/assets.hpp>
#include <corvel/standalone/startup.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace corvel::app {
namespace {

// Built on first use and then shared by the tests below, which only read it.
const shell::Context& ctx() {
  static const shell::Context c = generated_context(embedded_assets());
  return c;
}

TEST(GeneratedContext, IdentityAndWindow) {
  EXPECT_EQ(ctx().product_name, "Osmira");
  EXPECT_EQ(ctx().version, "2.0.1");
  EXPECT_EQ(ctx().identifier, "com.tarvo.osmira");
  EXPECT_EQ(ctx().package_name, "corvel-standalone");
  // Stops the test here if the table is empty, because the next line indexes it.
  ASSERT_EQ(ctx().windows.size(), 1u);
  const auto& w = ctx().windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Osmira");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1200, 800, 700, 400));
}

// The hashes come from the built page, so the test checks their form and splices them into the
// expected text instead of fixing their values. They must appear right after 'wasm-unsafe-eval',
// in the order of script_hashes, each preceded by one space.
TEST(GeneratedContext, PolicyTextWithTheInjectedScriptHashes) {
  // With no hashes the loop below would check nothing and still pass.
  ASSERT_FALSE(ctx().script_hashes.empty());
  std::regex hash("'sha256-[A-Za-z0-9+/]{43}='");
  std::string hashes;
  for (const auto& h : ctx().script_hashes) {
    // 8 characters for the opening quote and "sha256-", 43 of base64, then "=" and the closing
    // quote: 53.
    EXPECT_EQ(h.size(), 53u);
    EXPECT_TRUE(std::regex_match(h, hash)) << h;
    hashes += " " + h;
  }
  EXPECT_EQ(shell::policy_text(ctx(), "/index.html"),
            "default-src 'self' corvel: asset: http://asset.localhost; "
            "script-src 'self' 'wasm-unsafe-eval'" +
                hashes +
                "; "
                "style-src 'self' 'unsafe-inline'; "
                "img-src 'self' asset: http://asset.localhost data: blob:; "
                "font-src 'self' data:; "
                "connect-src 'self' ipc: http://ipc.localhost corvel: asset: http://asset.localhost; "
                "worker-src 'self' blob:");
}

TEST(GeneratedContext, UpdaterSettings) {
  const auto& u = ctx().plugin_settings.at("updater");
  EXPECT_EQ(u.at("active"), true);
  // Exactly one endpoint is expected, and the index below relies on it.
  ASSERT_EQ(u.at("endpoints").size(), 1u);
  std::string endpoint = u.at("endpoints")[0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/osmira/latest.json"));
  std::string key = u.at("pubkey");
  EXPECT_EQ(key.size(), 152u);
  EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9+/=]+")));
}

TEST(GeneratedContext, EmbeddedPageDecompressesAndIsSorted) {
  auto assets = ctx().assets;
  ASSERT_FALSE(assets.empty());
  bool has_script = false;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (i > 0) {
      // Strictly less, so two assets with the same path fail as well as a wrong order.
      EXPECT_LT(assets[i - 1].path, assets[i].path);
    }
    auto bytes = shell::asset_bytes(assets[i]);
    ASSERT_TRUE(bytes) << assets[i].path;
    // The recorded size is that of the decompressed bytes.
    EXPECT_EQ(bytes->size(), assets[i].size);
    // The middle of the script's file name is left open, so only its start and ending are matched.
    if (assets[i].path.starts_with("/assets/index-") && assets[i].path.ends_with(".js")) has_script = true;
  }
  EXPECT_TRUE(has_script);
  // An unknown path falls back to the index document instead of giving null.
  const auto* doc = shell::find_asset(assets, "/no/such/page");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->path, "/index.html");
  auto html = shell::asset_bytes(*doc);
  ASSERT_TRUE(html);
  // The document loads its script from a file: no inline script needs a hash.
  EXPECT_EQ(html->find("<script>"), std::string::npos);
}

// Changing a grant means changing both the total and its owner's count, as the counts below add up
// to 126. Each grant is also tried under another window label, which must be refused.
TEST(GeneratedContext, GrantsExactlyTheTableForMain) {
  const auto& acl = ctx().acl;
  auto granted = acl.granted_commands();
  EXPECT_EQ(granted.size(), 126u);
  std::map<std::string, int> per_owner;
  for (const auto& name : granted) {
    // Skips the 7 characters of "plugin:" and stops before the bar: in "plugin:window|close" the
    // bar is at 13, so 6 characters are taken, giving "window".
    auto owner = name.substr(7, name.find('|') - 7);
    ++per_owner[owner];
    EXPECT_TRUE(acl.check(name, "main", true)) << name;
    EXPECT_FALSE(acl.check(name, "other", true)) << name;
  }
  std::map<std::string, int> expected = {{"app", 8},     {"event", 4},     {"image", 5},         {"menu", 22},
                                         {"path", 8},    {"resources", 1}, {"tray", 12},         {"webview", 4},
                                         {"window", 31}, {"dialog", 3},    {"notification", 16}, {"process", 1},
                                         {"updater", 4}, {"corvel", 7}};
  EXPECT_EQ(per_owner, expected);

  // db_workspaces_list has no plugin prefix and is not among the 126 counted grants, yet the check
  // must let it through.
  for (const char* allowed :
       {"plugin:corvel|terminal_spawn", "plugin:corvel|terminal_ack_output", "plugin:process|restart",
        "plugin:window|close", "plugin:window|destroy", "plugin:window|start_dragging",
        "plugin:window|internal_toggle_maximize", "plugin:event|listen", "db_workspaces_list"})
    EXPECT_TRUE(acl.check(allowed, "main", true)) << allowed;
  // Registering a plugin does not grant its commands: run() registers clipboard-manager and
  // window-state, and their commands here are still refused.
  for (const char* refused :
       {"plugin:process|exit", "plugin:fs|exists", "plugin:fs|read_text_file", "plugin:window|set_size",
        "plugin:window|set_title", "plugin:window|create", "plugin:webview|set_webview_zoom",
        "plugin:clipboard-manager|read_text", "plugin:clipboard-manager|write_text", "plugin:dialog|ask",
        "plugin:dialog|confirm", "plugin:app|app_hide", "plugin:window-state|save_window_state",
        "plugin:corvel|terminal_list", "plugin:corvel|terminal_attach"}) {
    auto r = acl.check(refused, "main", true);
    // Must stop on a wrongly allowed command, since the error read next exists only for a refusal.
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error(), std::string("Command ") + refused + " not allowed by ACL");
  }
}

}  // namespace
}  // namespace corvel::app
