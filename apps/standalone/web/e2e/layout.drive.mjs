import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { fakeCalls, fakeSessions, openPage, start, stop, withWorkspace } from "./harness.mjs";

before(start);
after(stop);

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });
const paneIds = (page) => page.$$eval("[data-pane-id]", (els) => els.map((e) => e.getAttribute("data-pane-id")));
const panes = (page, n) => until(page, (k) => document.querySelectorAll("[data-pane-id]").length === k, n);
const menu = (page, item) => page.evaluate((i) => window.__fake.emit(`corvel:menu:${i}`, null), item);

async function openWithShell() {
  const opened = await openPage(withWorkspace());
  await until(opened.page, () => window.__fake.sessions().length === 1);
  return opened;
}

describe("tabs and split panes", () => {
  it("opens a folder picked in the sidebar as the current workspace with its first tab there", async () => {
    const { page, context, errors } = await openPage({ dialogFolders: ["/home/dev/picked/"] });
    await page.getByRole("button", { name: "Open a workspace to begin." }).click();
    const dialog = page.getByRole("dialog", { name: "Open Workspace" });
    await dialog.getByRole("button", { name: /Open From Folder/ }).click();
    await dialog.waitFor({ state: "detached" });
    await until(page, () => window.__fake.sessions().length === 1);
    assert.deepEqual(await fakeCalls(page, "db_workspace_upsert_from_dialog"), [{ path: "/home/dev/picked/", name: "picked" }]);
    const [session] = await fakeSessions(page);
    assert.equal(session.cwd, "/home/dev/picked/");
    assert.equal(await page.locator(".corvel-ws-row--current .corvel-ws-name").textContent(), "picked");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("splits right and down, zooms a pane, and closing a pane kills exactly its session", async () => {
    const { page, context, errors } = await openWithShell();
    await menu(page, "split-right");
    await panes(page, 2);
    await menu(page, "split-down");
    await panes(page, 3);
    await until(page, () => window.__fake.sessions().length === 3);
    const [first, second, third] = await paneIds(page);
    // The right half was split: the newest pane sits below the second and is active.
    const box = async (id) => page.locator(`[data-pane-id="${id}"]`).boundingBox();
    const [a, b, c] = [await box(first), await box(second), await box(third)];
    assert.ok(b.x > a.x + a.width / 2 && Math.abs(c.x - b.x) < 2 && c.y > b.y, JSON.stringify([a, b, c]));
    assert.match((await page.locator(`[data-pane-id="${third}"]`).getAttribute("class")) ?? "", /corvel-terminal-surface--active/);

    // Zoom: only the zoomed pane is drawn while the others keep their sessions.
    const pane = page.locator(`[data-pane-id="${second}"]`);
    await pane.getByRole("button", { name: "More pane actions" }).click();
    await page.getByRole("menuitem", { name: "Fullscreen pane" }).click();
    await panes(page, 1);
    assert.deepEqual(await paneIds(page), [second]);
    await pane.getByRole("button", { name: "More pane actions" }).click();
    await page.getByRole("menuitem", { name: "Restore pane" }).click();
    await panes(page, 3);

    const sessionsBefore = await fakeSessions(page);
    const spawned = (await fakeCalls(page, "plugin:corvel|terminal_spawn")).length;
    await page.locator(`[data-pane-id="${second}"]`).getByRole("button", { name: "Close terminal" }).click();
    await panes(page, 2);
    await until(page, () => window.__fake.killed.length === 1);
    const killed = await page.evaluate(() => window.__fake.killed);
    const left = (await fakeSessions(page)).map((s) => s.id);
    assert.equal(killed.length, 1);
    assert.deepEqual(left, sessionsBefore.map((s) => s.id).filter((id) => id !== killed[0]));
    assert.deepEqual(await fakeCalls(page, "scrollback_delete"), [{ paneId: second }]);
    assert.equal((await fakeCalls(page, "plugin:corvel|terminal_spawn")).length, spawned, "no pane started again");
    assert.deepEqual(await paneIds(page), [first, third]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("reorders tabs by dragging one onto another, and a click selects without moving", async () => {
    const { page, context, errors } = await openWithShell();
    await menu(page, "new-tab");
    await until(page, () => window.__fake.sessions().length === 2);
    await menu(page, "new-tab");
    await until(page, () => window.__fake.sessions().length === 3);
    const tabs = page.locator(".corvel-tab");
    const order = () => page.$$eval(".corvel-tab-label", (ls) => ls.map((l) => l.closest(".corvel-tab").dataset.tabId));
    const before = await order();
    assert.equal(before.length, 3);

    await tabs.nth(0).locator(".corvel-tab-label").click();
    assert.match((await tabs.nth(0).getAttribute("class")) ?? "", /corvel-tab--active/);
    assert.deepEqual(await order(), before);

    const from = await tabs.nth(0).locator(".corvel-tab-label").boundingBox();
    const to = await tabs.nth(2).locator(".corvel-tab-label").boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + from.width / 2 + 10, from.y + from.height / 2, { steps: 3 });
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 12 });
    await page.mouse.up();
    await until(page, (ids) => {
      const now = Array.from(document.querySelectorAll(".corvel-tab"), (t) => t.dataset.tabId);
      return now.join() === [ids[1], ids[2], ids[0]].join();
    }, before);
    // Closing a tab from the strip ends its session too. On a loaded machine the click can
    // meet the strip while the drop is still settling and go nowhere: click again only while
    // all three tabs are still there.
    for (let i = 0; i < 5 && (await order()).length === 3; i++) {
      await tabs.nth(0).getByRole("button", { name: "Close tab" }).click();
      await page
        .waitForFunction(() => document.querySelectorAll(".corvel-tab").length < 3, null, { timeout: 3000 })
        .catch(() => {});
    }
    await until(page, () => window.__fake.killed.length === 1);
    assert.equal((await order()).length, 2);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

