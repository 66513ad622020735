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

    // The next restart shows only the session before it: the older text went at the save.
    await page.locator(`[data-pane-id="${ids[0]}"] .xterm`).click();
    await page.keyboard.type("echo second-run\r");
    await until(page, () => document.querySelector(".xterm-rows").textContent.includes("second-run$"));
    await page.evaluate(() => window.__fake.emit("corvel:menu:close-window", null));
    await until(page, () => window.__fake.destroyed === true);
    const again = await page.evaluate(() => ({ appState: window.__fake.config.appState, scrollback: window.__fake.scrollback }));
    await second.context.close();
    assert.doesNotMatch(again.scrollback[ids[0]], /kept-across-restart/);
    assert.doesNotMatch(again.scrollback[ids[0]], new RegExp(MARKER));

    const third = await openPage({ workspaces: [WS], appState: again.appState, scrollback: again.scrollback });
    page = third.page;
    await until(page, (m) => document.querySelector(".xterm-rows")?.textContent.includes(m), MARKER);
    const text = await screenText(page, ids[0]);
    assert.equal(text.split(MARKER).length, 2, text);
    assert.match(text.split(MARKER)[0], /second-run/);
    assert.doesNotMatch(text, /kept-across-restart/);
    await third.context.close();
  });
});
