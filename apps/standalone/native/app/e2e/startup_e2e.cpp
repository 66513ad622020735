// The real application under Xvfb, driven through WebKitWebDriver: its window, the page
// served from the embedded assets, the permission check and the bridge's origin check.

#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace corvel::e2e {
namespace {

TEST(StandaloneE2E, WindowOpensAtDefaultSizeAndKeepsItsMinimum) {
  Harness h;
  h.start_app();
  json rect = h.window_rect();
  EXPECT_EQ(rect["width"], 1200);
  EXPECT_EQ(rect["height"], 800);
  EXPECT_EQ(h.execute("return document.title;"), "Osmira");

  h.command("POST", "/window/rect", {{"width", 300}, {"height", 200}});
  ASSERT_TRUE(wait_for([&] { return h.window_rect()["width"] != 1200; }, std::chrono::seconds(5)));
  rect = h.window_rect();
  EXPECT_EQ(rect["width"], 700);
  EXPECT_EQ(rect["height"], 400);
  if (const char* shot = std::getenv("CORVEL_E2E_SCREENSHOT")) h.screenshot(shot);
}

TEST(StandaloneE2E, WindowStateIsSavedAndRestored) {
  Harness h;
  h.start_app();
  h.command("POST", "/window/rect", {{"width", 1000}, {"height", 700}});
  fs::path state = h.config_dir() / ".window-state.json";
  ASSERT_TRUE(wait_for([&] {
    json j = json::parse(read_text(state), nullptr, false);
    return j.is_object() && j.contains("main") && j["main"].value("width", 0) == 1000 &&
           j["main"].value("height", 0) == 700;
  })) << read_text(state);
  json saved = json::parse(read_text(state))["main"];
  h.execute("localStorage.setItem('corvel:e2e', 'kept');");
  for (const char* key : {"maximized", "visible", "decorated", "fullscreen"}) EXPECT_TRUE(saved.contains(key)) << key;
  h.stop_app();

  // A state file written while the application was away wins at the next start.
  saved["width"] = 900;
  saved["height"] = 650;
  std::ofstream(state) << json{{"main", saved}}.dump();
  h.start_app();
  json rect = h.window_rect();
  EXPECT_EQ(rect["width"], 900);
  EXPECT_EQ(rect["height"], 650);
  // The web view's storage lives in the data folder and survives the restart.
  EXPECT_EQ(h.execute("return localStorage.getItem('corvel:e2e');"), "kept");
}

TEST(StandaloneE2E, PageComesFromTheEmbeddedAssetsUnderThePolicy) {
  Harness h;
  h.start_app();
  EXPECT_EQ(h.execute("return location.origin + location.pathname;"), "corvel://localhost/index.html");
  // The page's own script file ran (it rendered) and the secure-context features work.
  // It answered through the bridge: the shell-integration lookup settled and, with no
  // workspace yet, the terminal area asks for one.
  ASSERT_TRUE(h.wait_for_page("document.body.textContent.includes('Open a workspace to begin')"));
  EXPECT_EQ(h.execute("return window.isSecureContext && typeof crypto.randomUUID() === 'string';"), true);

  json r = h.execute_async(
      "const done = arguments[0];"
      "fetch('/index.html').then(async res => done({csp: res.headers.get('content-security-policy'),"
      " type: res.headers.get('content-type'), body: await res.text()}), e => done({err: String(e)}));");
  ASSERT_TRUE(r.contains("csp") && r["csp"].is_string()) << r.dump();
  std::string csp = r["csp"];
  EXPECT_TRUE(
      csp.starts_with("default-src 'self' corvel: asset: http://asset.localhost; script-src 'self' "
                      "'wasm-unsafe-eval' 'sha256-"))
      << csp;
  EXPECT_NE(csp.find("; worker-src 'self' blob:"), std::string::npos) << csp;
  EXPECT_TRUE(r["type"].get<std::string>().starts_with("text/html")) << r.dump();
  json js = h.execute_async(
      "const done = arguments[0]; const src = document.querySelector('script[src]').getAttribute('src');"
      "fetch(src + '?cache=1').then(res => done({type: res.headers.get('content-type'), csp: "
      "res.headers.get('content-security-policy')}));");
  ASSERT_TRUE(js["type"].is_string()) << js.dump();
  EXPECT_TRUE(js["type"].get<std::string>().starts_with("text/javascript")) << js.dump();
  EXPECT_TRUE(js["csp"].is_null());
  // An unknown path is answered with the document.
  json unknown = h.execute_async(
      "const done = arguments[0]; fetch('/no/such/route').then(async res => done({status: res.status, body: await "
      "res.text()}));");
  EXPECT_EQ(unknown["status"], 200);
  EXPECT_EQ(unknown["body"], r["body"]);

  // An inline script without a matching hash does not run.
  h.execute(
      "window.__inlineRan = false; const s = document.createElement('script');"
      "s.textContent = 'window.__inlineRan = true;'; document.body.appendChild(s);");
  EXPECT_EQ(h.execute("return window.__inlineRan;"), false);
  // An image through the asset scheme does not load.
  json img = h.execute_async(
      "const done = arguments[0]; const i = new Image(); i.onload = () => done('loaded');"
      "i.onerror = () => done('failed'); i.src = 'asset://localhost/etc/hostname';");
  EXPECT_EQ(img, "failed");
}

TEST(StandaloneE2E, PermissionCheckAndRouting) {
  Harness h;
  h.start_app();
  for (const char* refused :
       {"plugin:process|exit", "plugin:fs|exists", "plugin:window|set_size", "plugin:clipboard-manager|read_text"}) {
    json r = invoke(h, refused, {{"path", "/"}});
    EXPECT_EQ(r.value("err", ""), std::string("Command ") + refused + " not allowed by ACL") << r.dump();
  }
  EXPECT_EQ(invoke(h, "plugin:app|version"), json({{"ok", "2.0.1"}}));
  EXPECT_EQ(invoke(h, "plugin:window|is_focused").contains("ok"), true);
  // Granted and routed to its registered plugin, which does not serve that command.
  json batch = invoke(h, "plugin:notification|batch", {{"title", "hi"}});
  EXPECT_EQ(batch.value("err", ""), "command plugin:notification|batch not found");
  // Granted to the page but not served by any plugin.
  EXPECT_EQ(invoke(h, "plugin:image|new").value("err", ""), "command plugin:image|new not found");
  EXPECT_EQ(invoke(h, "no_such_command").value("err", ""), "command no_such_command not found");
  // The application's own commands reach its dispatcher without a grant.
  json list = invoke(h, "db_workspaces_list");
  EXPECT_TRUE(list.contains("ok") && list["ok"].is_array()) << list.dump();
}

TEST(StandaloneE2E, UpdaterAndNotificationPluginsAnswerThePage) {
  Harness h;
  h.start_app();
  // The test build asks a loopback endpoint where nothing listens: the check fails as the
  // page's update flow expects a failure, with the updater's prefix.
  json check = invoke(h, "plugin:updater|check");
  EXPECT_TRUE(check.value("err", "").starts_with("Update failed: ")) << check.dump();
  json install = invoke(h, "plugin:updater|download_and_install", {{"rid", 1}});
  EXPECT_EQ(install.value("err", ""), "Update failed: no update was offered by a check") << install.dump();
  json granted = invoke(h, "plugin:notification|is_permission_granted");
  EXPECT_TRUE(granted.contains("ok") && granted["ok"].is_boolean()) << granted.dump();
  json state = invoke(h, "plugin:notification|request_permission");
  EXPECT_TRUE(state == json({{"ok", "granted"}}) || state == json({{"ok", "denied"}})) << state.dump();
}

TEST(StandaloneE2E, ForeignDocumentsReachNoCommand) {
  Harness h;
  h.start_app();
  // A sandboxed frame is a document of another (opaque) origin inside the view.
  h.execute(
      "const f = document.createElement('iframe'); f.id = 'foreign'; f.setAttribute('sandbox', 'allow-scripts');"
      "f.srcdoc = '<p>foreign</p>'; document.body.appendChild(f);");
  ASSERT_TRUE(h.wait_for_page("document.getElementById('foreign').contentDocument === null"));
  json frame = h.execute("return document.getElementById('foreign');");
  h.command("POST", "/frame", {{"id", frame}});
  json r = h.execute_async(
      "const done = arguments[0];"
      "const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvel;"
      "if (!port) { done({noPort: true, bridge: typeof window.__CORVEL__}); return; }"
      "const calls = ['db_workspaces_list', 'plugin:event|listen', 'plugin:window|destroy'].map(cmd =>"
      "  port.postMessage(JSON.stringify({t: 'guess', cmd, args: {}})).then(v => JSON.stringify(v), e => 'threw ' + "
      "e));"
      "Promise.all(calls).then(results => done({bridge: typeof window.__CORVEL__, results}));");
  EXPECT_EQ(r["bridge"], "undefined");
  if (!r.value("noPort", false)) {
    for (const auto& result : r["results"]) {
      std::string text = result;
      EXPECT_NE(text.find("not allowed"), std::string::npos) << text;
    }
  }
  h.command("POST", "/frame/parent", json::object());
  EXPECT_EQ(h.execute("return location.origin;"), "corvel://localhost");

  // The main frame stays on the application's origin. Addresses that nobody clicked open
  // nothing: a frame of an origin the page's policy admits, navigating itself; a script
  // setting the address; a frame sent elsewhere by the page.
  h.execute(
      "const g = document.createElement('iframe'); g.id = 'allowed'; g.src = 'http://asset.localhost/frame';"
      "document.body.appendChild(g);"
      "setTimeout(() => { location.href = 'http://127.0.0.1:47919/unasked'; }, 0);"
      "setTimeout(() => { g.src = 'http://asset.localhost/again'; }, 50);");
  h.execute(
      "const a = document.createElement('a'); a.id = 'e2e-link'; a.href = 'http://127.0.0.1:47919/elsewhere';"
      "a.textContent = 'a web link'; a.style = 'position:fixed;left:20px;top:200px;z-index:99999;font-size:24px';"
      "document.body.appendChild(a);");
  // The unasked ones have had their turn well before the click below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A person's click on a link goes to the desktop's browser, and only that.
  json link = h.command("POST", "/element", {{"using", "css selector"}, {"value", "#e2e-link"}});
  h.command("POST", "/element/" + link.begin()->get<std::string>() + "/click");
  ASSERT_TRUE(wait_for([&] { return !read_text(h.xdg_open_log()).empty(); })) << read_text(h.app_log());
  EXPECT_EQ(read_text(h.xdg_open_log()), "http://127.0.0.1:47919/elsewhere\n");
  EXPECT_EQ(h.execute("return location.origin;"), "corvel://localhost");
  EXPECT_EQ(invoke(h, "plugin:app|name"), json({{"ok", "Osmira"}}));
}

TEST(StandaloneE2E, MenuAcceleratorEmitsTheMenuEvent) {
  Harness h;
  h.start_app();
  h.execute_async(
      "const done = arguments[0]; window.__menu = [];"
      "window.__CORVEL__.listen('corvel:menu:settings', e => window.__menu.push(e)).then(() => done(true));");
  // Ctrl+Shift+, is Settings… on Linux.
  ASSERT_EQ(h.xdotool({"search", "--sync", "--name", "^Osmira$", "windowfocus", "--sync", "key", "--clearmodifiers",
                       "ctrl+shift+comma"}),
            0);
  ASSERT_TRUE(h.wait_for_page("window.__menu.length > 0"));
  EXPECT_EQ(h.execute("return window.__menu;"), json::parse(R"([{"event":"corvel:menu:settings","payload":null}])"));
  // The page also acts on it: the settings dialog opens.
  ASSERT_TRUE(
      h.wait_for_page("!!document.querySelector('[role=dialog]') && "
                      "document.querySelector('[role=dialog]').textContent.includes('Settings')"));

  // Help opens the help address through the desktop's opener and emits nothing. The menu bar
  // is reached from the keyboard: F10 opens the first submenu, Left wraps round to Help, Down
  // selects its item.
  h.execute_async(
      "const done = arguments[0]; window.__others = [];"
      "const names = "
      "['new-tab','split-right','split-down','close-tab','close-window','zoom-in','zoom-out','help','reload'];"
      "Promise.all(names.map(n => window.__CORVEL__.listen('corvel:menu:' + n, e => window.__others.push(e.event))))"
      ".then(() => done(true));");
  ASSERT_EQ(h.xdotool({"key", "--delay", "150", "F10", "Left", "Down", "Return"}), 0);
  ASSERT_TRUE(wait_for([&] { return !read_text(h.xdg_open_log()).empty(); })) << "xdg-open was not started";
  EXPECT_EQ(read_text(h.xdg_open_log()), "https://github.com/tarvo/osmira#readme\n");
  EXPECT_EQ(h.execute("return window.__others;"), json::array());

  // Reload (Ctrl+Shift+R) reloads the page and emits nothing.
  h.execute("window.__beforeReload = true;");
  ASSERT_EQ(h.xdotool({"key", "--clearmodifiers", "ctrl+shift+r"}), 0);
  ASSERT_TRUE(h.wait_for_page("window.__beforeReload === undefined && document.documentElement.dataset.ready === '1'"));
  EXPECT_EQ(read_text(h.xdg_open_log()), "https://github.com/tarvo/osmira#readme\n");
}

TEST(StandaloneE2E, EventsReachListenersUntilTheyUnlisten) {
  Harness h;
  h.start_app();
  json r = h.execute_async(R"(
    const done = arguments[0]; const b = window.__CORVEL__; const got = [];
    const wait = (n) => new Promise((res) => { const t = setInterval(() => { if (got.length >= n) { clearInterval(t); res(); } }, 5); });
    (async () => {
      const un = await b.listen('e2e:ping', (e) => got.push(e));
      await b.emit('e2e:ping', {n: 1});
      await b.emitTo('main', 'e2e:ping', {n: 2});
      await b.emitTo('elsewhere', 'e2e:ping', {n: 3});
      await b.emit('e2e:unheard', {n: 4});
      await wait(2);
      un();
      await b.emit('e2e:ping', {n: 5});
      let invalid = null;
      try { await b.emit('bad name', null); } catch (e) { invalid = e; }
      // One more listener proves the stream still flows after the first one left.
      const late = [];
      await b.listen('e2e:ping', (e) => late.push(e.payload.n));
      await b.emit('e2e:ping', {n: 6});
      await new Promise((res) => { const t = setInterval(() => { if (late.length) { clearInterval(t); res(); } }, 5); });
      done({got, late, invalid});
    })().catch((e) => done({err: String(e)}));
  )");
  EXPECT_EQ(r["got"], json::parse(R"([{"event":"e2e:ping","payload":{"n":1}},{"event":"e2e:ping","payload":{"n":2}}])"))
      << r.dump();
  EXPECT_EQ(r["late"], json::array({6}));
  EXPECT_TRUE(r["invalid"].is_string() && r["invalid"].get<std::string>().starts_with("invalid event name"))
      << r.dump();
}

TEST(StandaloneE2E, ACorruptDatabaseDoesNotStopStartUp) {
  Harness h;
  fs::create_directories(h.data_dir());
  std::ofstream(h.data_dir() / "corvel.db") << std::string(8192, 'x');
  h.start_app();
  std::string log = read_text(h.app_log());
  std::size_t first = log.find("[corvel] db init failed: ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("[corvel] db init failed: ", first + 1), std::string::npos) << log;
  // The command tries to open it again and says what stands in the way.
  json r = invoke(h, "db_workspaces_list");
  ASSERT_TRUE(r.contains("err")) << r.dump();
  EXPECT_EQ(r["err"], "open db " + (h.data_dir() / "corvel.db").string() + ": file is not a database") << r.dump();
  // The window and its menu are there all the same.
  EXPECT_EQ(h.window_rect()["width"], 1200);
  h.execute_async(
      "const done = arguments[0]; window.__menu = [];"
      "window.__CORVEL__.listen('corvel:menu:new-tab', e => window.__menu.push(e)).then(() => done(true));");
  ASSERT_EQ(h.xdotool({"search", "--sync", "--name", "^Osmira$", "windowfocus", "--sync", "key", "--clearmodifiers",
                       "ctrl+shift+t"}),
            0);
  EXPECT_TRUE(h.wait_for_page("window.__menu.length === 1"));
}

TEST(StandaloneE2E, CloseRequestGoesToThePageWhichSavesAndDestroysTheWindow) {
  Harness h;
  h.start_app();
  auto pid = h.app_pid();
  ASSERT_TRUE(pid);
  // The page listens once its start-up restore is done.
  ASSERT_TRUE(h.wait_for_page("document.body.textContent.includes('Open a workspace to begin')"));
  try {
    h.execute("window.__CORVEL__.invoke('plugin:window|close');");
  } catch (const std::exception&) {
  }
  // The page runs its close sequence (each step bounded in time) and then destroys the
  // window itself; the page road's own drive checks what the sequence saved.
  EXPECT_TRUE(wait_for([&] { return process_gone(*pid); }));
  EXPECT_TRUE(fs::exists(h.config_dir() / ".window-state.json"));
}

TEST(StandaloneE2E, WithoutAListenerACloseRequestClosesTheWindow) {
  Harness h;
  h.start_app();
  auto pid = h.app_pid();
  ASSERT_TRUE(pid);
  try {
    h.execute("window.__CORVEL__.invoke('plugin:window|close');");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(wait_for([&] { return process_gone(*pid); }));
}

}  // namespace
}  // namespace corvel::e2e
