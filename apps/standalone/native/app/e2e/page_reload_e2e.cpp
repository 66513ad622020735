// A page that goes away runs no close sequence, and the page after it cannot reach the old
// sessions: the application ends the shells of a replaced page itself, whether the page was
// reloaded from the menu or navigated by anything else, and leaves the new page's alone.

#include "support/harness.hpp"

#include <gtest/gtest.h>

namespace corvel::e2e {
namespace {

// Starts a shell from the page and answers its process id (the shell prints its own).
pid_t spawn_shell(Harness& h) {
  json r = h.execute_async(R"(
    const done = arguments[arguments.length - 1]; const home = arguments[0]; const b = window.__CORVEL__;
    (async () => {
      const id = await b.invoke('plugin:corvel|terminal_spawn', {opts: {cwd: home, rows: 24, cols: 80,
        env: [], transcript_dir: home + '/.corvel/transcripts'}});
      let text = ''; const dec = new TextDecoder();
      const take = (ev) => { if (ev.type === 'pty_data') text += dec.decode(new Uint8Array(ev.bytes), {stream: true}); };
      await b.listen('corvel:session-' + id, (e) => take(e.payload.event));
      for (const ev of await b.invoke('plugin:corvel|terminal_subscribe_events', {id})) take(ev);
      await b.invoke('plugin:corvel|terminal_write', {id, bytes: Array.from(new TextEncoder().encode('echo pid-$$-end\n'))});
      const t0 = Date.now(); let m = null;
      while (!(m = /pid-(\d+)-end/.exec(text)) && Date.now() - t0 < 15000) await new Promise((res) => setTimeout(res, 20));
      done({id, pid: m ? Number(m[1]) : null, text});
    })().catch((e) => done({err: String(e)}));
  )",
                           json::array({(h.root() / "home").string()}));
  if (!r.contains("pid") || !r["pid"].is_number()) throw std::runtime_error("no shell pid: " + r.dump());
  return r["pid"].get<pid_t>();
}

void wait_ready(Harness& h) {
  ASSERT_TRUE(h.wait_for_page("window.__old === undefined && document.documentElement.dataset.ready === '1'"));
}

TEST(PageReloadE2E, AReplacedPageLeavesNoShellBehind) {
  Harness h;
  h.start_app();
  pid_t first = spawn_shell(h);
  pid_t second = spawn_shell(h);
  ASSERT_FALSE(process_gone(first));

  // The menu's reload (Ctrl+Shift+R).
  h.execute("window.__old = true;");
  ASSERT_EQ(h.xdotool({"search", "--sync", "--name", "^Osmira$", "windowfocus", "--sync", "key", "--clearmodifiers",
                       "ctrl+shift+r"}),
            0);
  wait_ready(h);
  EXPECT_TRUE(wait_for([&] { return process_gone(first) && process_gone(second); }))
      << "the reloaded page's shells are still running";

  // The new page's shell lives on until that page is replaced in turn, here by WebDriver's
  // own reload.
  pid_t third = spawn_shell(h);
  EXPECT_FALSE(process_gone(third));
  h.execute("window.__old = true;");
  h.command("POST", "/refresh");
  wait_ready(h);
  EXPECT_TRUE(wait_for([&] { return process_gone(third); }));

  // A navigation to another document of the application counts the same.
  pid_t fourth = spawn_shell(h);
  h.execute("window.__old = true; location.href = '/index.html?again=1';");
  wait_ready(h);
  EXPECT_TRUE(wait_for([&] { return process_gone(fourth); }));
  pid_t fifth = spawn_shell(h);
  // Calls keep working in the new page, and the page may still end its own shells.
  EXPECT_EQ(invoke(h, "db_workspaces_list"), json({{"ok", json::array()}}));
  EXPECT_FALSE(process_gone(fifth));
}

}  // namespace
}  // namespace corvel::e2e
