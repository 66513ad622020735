import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { fakeCalls, fakeSessions, openPage, start, stop, withWorkspace, WS } from "./harness.mjs";

before(start);
after(stop);

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });

describe("workspaces sidebar", () => {
  it("renames a workspace by double-click; a blank or unchanged name sends nothing", async () => {
    const { page, context, errors } = await openPage(withWorkspace());
    const row = page.locator(".corvel-ws-row", { hasText: WS.name });
    const field = page.getByRole("textbox", { name: `Rename workspace ${WS.name}` });
    await row.locator(".corvel-ws-name").dblclick();
    await field.fill("   ");
    await field.press("Enter");
    await row.locator(".corvel-ws-name").dblclick();
    await field.press("Escape");
    assert.deepEqual(await fakeCalls(page, "db_workspace_rename"), []);
    await row.locator(".corvel-ws-name").dblclick();
    await field.fill("  Osmira core ");
    await field.press("Enter");
    await page.locator(".corvel-ws-name", { hasText: "Osmira core" }).waitFor();
    assert.deepEqual(await fakeCalls(page, "db_workspace_rename"), [{ id: WS.id, name: "Osmira core" }]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a removal the database refuses keeps the workspace and its shells and shows the error", async () => {
    const { page, context, errors } = await openPage(withWorkspace({ dialogReplies: ["Remove", "Remove"], deleteFails: "database is locked" }));
    await until(page, () => window.__fake.sessions().length === 1);
    const remove = async () => {
      await page.getByRole("button", { name: `Workspace actions for ${WS.name}` }).click();
      await page.getByRole("menuitem", { name: "Remove from Osmira" }).click();
    };
    await remove();
    await page.getByText("database is locked").waitFor();
    const [ask] = await fakeCalls(page, "plugin:dialog|message");
    assert.equal(ask.message, `Remove ${WS.name} from Osmira? Its terminals close; nothing on disk is deleted.`);
    assert.equal(ask.title, "Remove workspace");
    assert.equal(ask.kind, "warning");
    assert.deepEqual(ask.buttons, ["Remove", "Cancel"]);
    assert.equal(await page.locator(".corvel-ws-row").count(), 1);
    assert.deepEqual(await page.evaluate(() => window.__fake.killed), []);
    assert.deepEqual(await fakeCalls(page, "scrollback_delete"), []);

    await page.evaluate(() => (window.__fake.config.deleteFails = null));
    const [session] = await fakeSessions(page);
    await remove();
    await page.getByRole("button", { name: "Open a workspace to begin." }).waitFor();
    await until(page, (id) => window.__fake.killed.includes(id), session.id);
    assert.equal(await page.getByText("Open a workspace to begin", { exact: true }).count(), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("asks before removing and does nothing when the user cancels", async () => {
    const { page, context } = await openPage(withWorkspace({ dialogReplies: ["Cancel"] }));
    await until(page, () => window.__fake.sessions().length === 1);
    await page.getByRole("button", { name: `Workspace actions for ${WS.name}` }).click();
    await page.getByRole("menuitem", { name: "Remove from Osmira" }).click();
    await until(page, () => window.__fake.calls.some(([c]) => c === "plugin:dialog|message"));
    assert.deepEqual(await fakeCalls(page, "db_workspace_delete"), []);
    assert.equal(await page.locator(".corvel-ws-row").count(), 1);
    await context.close();
  });
});
