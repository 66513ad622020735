import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { fakeCalls, fakeSessions, openPage, start, stop, withWorkspace, WS } from "./harness.mjs";

before(start);
after(stop);

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });
const prepared = (cwd, extra = {}) => ({ cwd, branch: null, created: false, reused: true, worktree_path: cwd, repo_root: WS.path, ...extra });

const repo = {
  repoRoots: { [WS.path]: WS.path },
  replies: {
    git_status: { repo_root: WS.path, branch: "main", dirty: false, ahead: 0, behind: 0 },
    git_branches: [
      { name: "zeta", current: false, upstream: null },
      { name: "dev", current: false, upstream: "origin/dev" },
      { name: "main", current: true, upstream: "origin/main" },
    ],
    git_worktrees: [
      { path: WS.path, branch: "main", head: "abc", dirty: false, primary: true, detached: false, bare: false },
      { path: `${WS.path}--dev`, branch: "dev", head: "def", dirty: true, primary: false, detached: false, bare: false },
    ],
  },
};

async function promptFor(page, reply) {
  await page.evaluate((r) => (window.__fake.config.replies.git_worktree_prepare = r), reply);
  await page.evaluate(() => window.__fake.emit("corvel:menu:new-tab", null));
  const dialog = page.getByRole("dialog", { name: "New Terminal" });
  await dialog.getByText("Same folder").waitFor();
  return dialog;
}

describe("branch prompt", () => {
  it("starts a new tab in the same folder, an existing branch's worktree, or a new branch's worktree", async () => {
    const { page, context, errors } = await openPage(withWorkspace(repo));
    await until(page, () => window.__fake.sessions().length === 1);

    // Same folder: both branch keys null, the terminal starts in the reply's folder.
    let dialog = await promptFor(page, prepared(WS.path, { branch: "main" }));
    assert.deepEqual(
      await dialog.locator(".corvel-bp-branch .corvel-bp-name").allTextContents(),
      ["main", "dev", "zeta"],
    );
    assert.equal(await dialog.getByText("Continue in main from osmira.").count(), 1);
    const devRow = dialog.locator(".corvel-bp-branch", { hasText: "dev" });
    assert.deepEqual(await devRow.locator(".corvel-bp-tag").allTextContents(), ["worktree", "dirty"]);
    await dialog.getByRole("button", { name: "Start terminal" }).click();
    await until(page, () => window.__fake.sessions().length === 2);
    let calls = await fakeCalls(page, "git_worktree_prepare");
    assert.deepEqual(calls.at(-1), { path: WS.path, workspacePath: WS.path, existingBranch: null, newBranch: null });

    // An existing branch: its worktree is used; the typed new-branch text is not sent.
    dialog = await promptFor(page, prepared(`${WS.path}--dev`, { branch: "dev" }));
    await dialog.getByRole("textbox", { name: "New branch" }).fill("typed");
    await dialog.locator(".corvel-bp-branch", { hasText: "dev" }).click();
    await dialog.getByRole("button", { name: "Start terminal" }).click();
    await page.getByText("Using dev").waitFor();
    await until(page, () => window.__fake.sessions().length === 3);
    calls = await fakeCalls(page, "git_worktree_prepare");
    assert.deepEqual(calls.at(-1), { path: WS.path, workspacePath: WS.path, existingBranch: "dev", newBranch: null });
    assert.equal((await fakeSessions(page)).at(-1).cwd, `${WS.path}--dev`);

    // A new branch from the first tab (the dev tab's folder is another worktree): the preview
    // names the folder, the name goes trimmed and otherwise as typed.
    await page.keyboard.press("Control+Shift+Digit1");
    await until(page, () => document.querySelector(".corvel-tab")?.classList.contains("corvel-tab--active"));
    dialog = await promptFor(page, prepared(`${WS.path}--Feature-Login`, { branch: "Feature/Login!", created: true, reused: false }));
    const start = dialog.getByRole("button", { name: "Start terminal" });
    await dialog.getByRole("textbox", { name: "New branch" }).focus();
    assert.equal(await start.isDisabled(), true);
    await dialog.getByRole("textbox", { name: "New branch" }).fill("  Feature/Login!  ");
    await dialog.getByText("Folder: osmira--Feature-Login").waitFor();
    await start.click();
    await page.getByText("Created worktree for Feature/Login!").waitFor();
    await until(page, () => window.__fake.sessions().length === 4);
    calls = await fakeCalls(page, "git_worktree_prepare");
    assert.deepEqual(calls.at(-1), { path: WS.path, workspacePath: WS.path, existingBranch: null, newBranch: "Feature/Login!" });
    assert.equal((await fakeSessions(page)).at(-1).cwd, `${WS.path}--Feature-Login`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("keeps the prompt open with the native text when preparing fails, and Cancel starts nothing", async () => {
    const { page, context } = await openPage(withWorkspace(repo));
    await until(page, () => window.__fake.sessions().length === 1);
    const dialog = await promptFor(page, { error: "Branch already exists: dev" });
    await dialog.getByRole("textbox", { name: "New branch" }).fill("dev");
    // Escape and a click beside the prompt do not dismiss it.
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 400);
    await dialog.getByRole("button", { name: "Start terminal" }).click();
    await dialog.getByRole("alert").getByText("Branch already exists: dev").waitFor();
    assert.equal(await dialog.getByRole("textbox", { name: "New branch" }).inputValue(), "dev");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal((await fakeSessions(page)).length, 1);
    await context.close();
  });

  it("opens no prompt outside a repository", async () => {
    const { page, context } = await openPage(withWorkspace());
    await until(page, () => window.__fake.sessions().length === 1);
    await page.evaluate(() => window.__fake.emit("corvel:menu:new-tab", null));
    await until(page, () => window.__fake.sessions().length === 2);
    assert.equal(await page.getByRole("dialog").count(), 0);
    // The status bar follows the active folder's status; the prompt's own loads never ran.
    for (const cmd of ["git_branches", "git_worktrees", "git_worktree_prepare"]) assert.equal((await fakeCalls(page, cmd)).length, 0, cmd);
    await context.close();
  });
});
