// The terminal plugin inside the real application: a session started from the page, its
// output heard as "corvel:session-<id>" events, input written back.

#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvel::e2e {
namespace {

// The plugin finds build/bin/corveld beside the application and starts it on the test's
// own socket, so this goes the daemon road.
TEST(StandaloneE2E, TerminalSpawnWriteAndOutputEvents) {
  Harness h;
  h.start_app();
  json r = h.execute_async(R"(
    const done = arguments[arguments.length - 1]; const home = arguments[0]; const b = window.__CORVEL__;
    (async () => {
      const id = await b.invoke('plugin:corvel|terminal_spawn', {opts: {cwd: home, rows: 24, cols: 80,
        env: [], transcript_dir: home + '/.corvel/transcripts'}});
      let text = ''; const types = new Set();
      const dec = new TextDecoder();
      const take = (ev) => { types.add(ev.type); if (ev.type === 'pty_data') text += dec.decode(new Uint8Array(ev.bytes)); };
      await b.listen('corvel:session-' + id, (e) => take(e.payload.event));
      for (const ev of await b.invoke('plugin:corvel|terminal_subscribe_events', {id})) take(ev);
      const line = Array.from(new TextEncoder().encode('echo e2e-$((6*7))\n'));
      await b.invoke('plugin:corvel|terminal_write', {id, bytes: line});
      const t0 = Date.now();
      while (!text.includes('e2e-42') && Date.now() - t0 < 15000) await new Promise((res) => setTimeout(res, 20));
      let badResize = null;
      try { await b.invoke('plugin:corvel|terminal_resize', {id, rows: 0, cols: 80}); } catch (e) { badResize = e; }
      await b.invoke('plugin:corvel|terminal_kill', {id});
      done({id, seen: text.includes('e2e-42'), types: Array.from(types), badResize});
    })().catch((e) => done({err: String(e)}));
  )",
                           json::array({(h.root() / "home").string()}));
  ASSERT_FALSE(r.contains("err")) << r.dump();
  EXPECT_EQ(r["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(r["seen"]) << r.dump();
  EXPECT_EQ(r["badResize"], "terminal dimensions must be at least 1x1");
  EXPECT_TRUE(std::filesystem::exists(h.root() / "run" / "corveld.sock")) << "the session did not go through corveld";
}

}  // namespace
}  // namespace corvel::e2e
