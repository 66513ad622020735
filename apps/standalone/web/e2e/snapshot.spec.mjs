import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { fakeCalls, openPage, screenText, start, stop, withWorkspace, WS } from "./harness.mjs";

before(start);
after(stop);

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });
const MARKER = "─── previous session ───";

describe("snapshot and shutdown", () => {
  it("closing the window saves, ends every shell, and the next start restores tabs, splits and scrollback", async () => {
    const first = await openPage(withWorkspace());
    let page = first.page;
    await until(page, () => window.__fake.sessions().length === 1);
    await page.locator("[data-pane-id] .xterm").first().click();
    await page.keyboard.type("echo kept-across-restart\r");
    await until(page, () => document.querySelector(".xterm-rows").textContent.includes("kept-across-restart$"));
    await page.evaluate(() => window.__fake.emit("corvel:menu:split-right", null));
    await until(page, () => window.__fake.sessions().length === 2);
    const ids = await page.$$eval("[data-pane-id]", (els) => els.map((e) => e.getAttribute("data-pane-id")));

    await page.evaluate(() => window.__fake.emit("corvel:menu:close-window", null));
    await until(page, () => window.__fake.destroyed === true);
    const killed = await page.evaluate(() => window.__fake.killed);
    assert.equal(killed.length, 2);
    assert.deepEqual(await fakeCalls(page, "scrollback_delete"), []);
    const state = await page.evaluate(() => ({ appState: window.__fake.config.appState, scrollback: window.__fake.scrollback }));
    assert.deepEqual(Object.keys(state.scrollback).sort(), [...ids].sort());
    assert.match(state.scrollback[ids[0]], /kept-across-restart/);
    const full = JSON.parse(state.appState["corvel:app-snapshot:v1"]);
    assert.deepEqual(full.openIds, [WS.id]);
    assert.equal(full.tabs[0].layout.tree.kind, "split");
    await first.context.close();

    const second = await openPage({ workspaces: [WS], appState: state.appState, scrollback: state.scrollback });
    page = second.page;
    await until(page, () => window.__fake.sessions().length === 2);
    assert.deepEqual(await page.$$eval("[data-pane-id]", (els) => els.map((e) => e.getAttribute("data-pane-id"))), ids);
    await until(page, (m) => document.querySelector(".xterm-rows")?.textContent.includes(m), MARKER);
    const lines = (await screenText(page, ids[0])).split("\n").map((l) => l.trimEnd());
    const at = lines.indexOf(MARKER);
    assert.ok(at > 0 && lines.slice(0, at).some((l) => l.includes("kept-across-restart")), lines.join("|"));
    assert.deepEqual(second.errors, []);
    await second.context.close();
  });
});
