import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { answerBoxes, messageBoxes, openPage, start, stop, withWorkspace, WS } from "./harness.mjs";

before(start);
after(stop);

const shotPath = (name) => `${process.env.CORVEL_E2E_SHOTS ?? "/tmp"}/${name}.png`;
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 20000 });
const gitState = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__fake.git)));
const sectionRows = (panel, heading) =>
  panel.locator("section", { has: panel.page().getByRole("heading", { name: new RegExp(`^${heading} / `) }) }).locator(".corvel-sc-name").allTextContents();

const REPO = {
  root: WS.path,
  branch: "main",
  ahead: 2,
  behind: 0,
  changes: [
    { path: "src/app.ts", index_status: null, worktree_status: "M" },
    { path: "docs/new.md", index_status: "?", worktree_status: "?" },
    { path: "lib.ts", index_status: "A", worktree_status: null },
    { path: "old.ts", index_status: null, worktree_status: "D" },
  ],
  head: { "src/app.ts": "const version = 1;\n", "old.ts": "gone soon\n" },
  worktrees: [
    { path: WS.path, branch: "main", head: "abc", dirty: true, primary: true, detached: false, bare: false },
    { path: `${WS.path}--feat`, branch: "feat", head: "def", dirty: false, primary: false, detached: false, bare: false },
    { path: `${WS.path}--feat2`, branch: "feat2", head: "123", dirty: false, primary: false, detached: false, bare: false },
  ],
};
const FILES = { [`${WS.path}/src/app.ts`]: "const version = 2;\n", [`${WS.path}/docs/new.md`]: "# new\n", [`${WS.path}/lib.ts`]: "x\n" };

async function openPanel(extra = {}) {
  const opened = await openPage(withWorkspace({ files: FILES, git: REPO, ...extra }));
  const { page } = opened;
  await until(page, () => window.__fake.sessions().length === 1);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("corvel:open-git-panel")));
  const panel = page.getByRole("complementary", { name: "Source control" });
  await panel.getByRole("heading", { name: /^Changes \/ / }).waitFor();
  return { ...opened, panel };
}

describe("source control", () => {
  it("stages, unstages, commits with Ctrl+Enter and discards after confirming", async () => {
    const { page, context, panel, errors } = await openPanel({ dialogReplies: ["Discard"] });
    assert.deepEqual(await sectionRows(panel, "Staged"), ["lib.ts"]);
    assert.deepEqual(await sectionRows(panel, "Changes"), ["app.ts", "new.md", "old.ts"]);
    assert.equal(await panel.getByRole("button", { name: "Push, 2 ahead" }).textContent(), "2");

    await panel.getByRole("button", { name: "Stage app.ts" }).click();
    await until(page, () => document.querySelectorAll(".corvel-sc-section")[0]?.textContent.includes("app.ts"));
    assert.deepEqual(await sectionRows(panel, "Staged"), ["app.ts", "lib.ts"]);
    await panel.getByRole("button", { name: "Unstage lib.ts" }).click();
    await until(page, () => !document.querySelectorAll(".corvel-sc-section")[0]?.textContent.includes("lib.ts"));
    assert.deepEqual(await sectionRows(panel, "Changes"), ["new.md", "lib.ts", "old.ts"]);

    const box = panel.getByRole("textbox", { name: "Commit message" });
    const commitButton = panel.getByRole("button", { name: /^Commit/ });
    assert.equal(await box.getAttribute("placeholder"), "Commit message (1 staged)");
    await box.fill("   ");
    assert.equal(await commitButton.isDisabled(), true);
    await box.press("Control+Enter");
    assert.deepEqual((await gitState(page)).commits, []);
    await box.fill("Bump the version");
    await box.press("Control+Enter");
    await page.getByText("Committed on main").waitFor();
    assert.deepEqual((await gitState(page)).commits, [{ message: "Bump the version", files: ["src/app.ts"] }]);
    assert.equal(await box.inputValue(), "");

    await panel.getByRole("button", { name: "Discard changes in new.md" }).click();
    await page.getByText("Untracked files are not discarded from here.", { exact: false }).waitFor();
    await panel.getByRole("button", { name: "Discard changes in old.ts" }).click();
    await page.getByText("Discarded changes in old.ts").waitFor();
    assert.deepEqual((await messageBoxes(page)).at(-1), {
      message: "Discard changes in old.ts? This cannot be undone.", title: "Discard changes", kind: "warning", buttons: ["Discard", "Cancel"],
    });
    assert.deepEqual(await sectionRows(panel, "Changes"), ["new.md", "lib.ts"]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a failed operation is a toast with git's lines that stays and copies; the panel turns clean from the watcher's event", async () => {
    const pushError = "To /srv/remote.git\n ! [rejected]        main -> main (fetch first)\nerror: failed to push some refs to '/srv/remote.git'";
    const { page, context, panel } = await openPanel({ git: { ...REPO, fail: { push: pushError } } });
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.clock.install();
    await panel.getByRole("button", { name: "Push, 2 ahead" }).click();
    const toast = page.locator("[data-sonner-toast]").filter({ hasText: "failed to push some refs" });
    await toast.waitFor();
    // Every line of git's text on a line of its own, long after a passing toast would have gone.
    assert.equal(await toast.locator("[data-title]").evaluate((e) => e.innerText), pushError);
    await page.clock.runFor(30_000);
    assert.equal(await toast.count(), 1);
    await toast.getByRole("button", { name: "Copy" }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), pushError);
    assert.equal(await toast.count(), 1);
    await toast.getByRole("button", { name: /close/i }).click();
    await toast.waitFor({ state: "detached" });
    await page.evaluate(() => {
      window.__fake.git.changes = [];
      window.__fake.emit("git:status-changed", { repo_root: "/elsewhere", branch: "x", dirty: false, ahead: 0, behind: 0 });
    });
    assert.equal(await panel.getByText("Working tree clean").count(), 0);
    await page.evaluate((root) => window.__fake.emit("git:status-changed", { repo_root: root, branch: "main", dirty: false, ahead: 0, behind: 0 }), WS.path);
    await panel.getByText("Working tree clean").waitFor();
    await context.close();
  });

  it("a long run shows on the control that started it, and a second press starts nothing", async () => {
    const { page, context, panel, errors } = await openPanel({ git: { ...REPO, behind: 1, hold: ["push", "pull", "stage"] } });
    const calls = (cmd) => page.evaluate((c) => window.__fake.calls.filter(([n]) => n === c).length, cmd);
    const pendingOn = (locator) => locator.evaluate((b) => b.getAttribute("aria-busy") === "true" && b.disabled && !!b.querySelector(".corvel-spin"));
    // Pressed again where a person would press: the pointer on the disabled control.
    const pressAgain = async (locator) => {
      const box = await locator.boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    };
    for (const [name, cmd, op] of [
      ["Push, 2 ahead", "git_push", "push"],
      ["Pull, 1 behind", "git_pull_ff", "pull"],
    ]) {
      const button = panel.getByRole("button", { name });
      await button.click();
      await until(page, (c) => window.__fake.calls.some(([n]) => n === c), cmd);
      assert.equal(await pendingOn(button), true, name);
      // The other controls wait for it, without a spinner of their own.
      const other = panel.getByRole("button", { name: op === "push" ? "Pull, 1 behind" : "Push, 2 ahead" });
      assert.equal(await other.isDisabled(), true);
      assert.equal(await other.locator(".corvel-spin").count(), 0);
      await page.screenshot({ path: shotPath(`sc-pending-${op}`) });
      await pressAgain(button);
      await page.evaluate((o) => window.__fake.releaseGit(o), op);
      await until(page, (n) => !document.querySelector(`[aria-label="${n}"][aria-busy="true"]`), name);
      assert.equal(await calls(cmd), 1, cmd);
      assert.equal(await button.isDisabled(), false);
    }

    const stageAll = panel.getByRole("button", { name: "Stage all", exact: true });
    await stageAll.click();
    await until(page, () => window.__fake.calls.some(([n]) => n === "git_stage_all"));
    assert.equal(await pendingOn(stageAll), true);
    await page.screenshot({ path: shotPath("sc-pending-stage-all") });
    await pressAgain(stageAll);
    await page.evaluate(() => window.__fake.releaseGit("stage"));
    await panel.getByRole("heading", { name: /^Staged \/ 4/ }).waitFor();
    assert.equal(await calls("git_stage_all"), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a branch switch shows on its option and on the status bar's pill until it ends", async () => {
    const { page, context, errors } = await openPage(withWorkspace({ files: FILES, git: { ...REPO, changes: [], hold: ["checkout"], branches: ["main", "feat"] } }));
    const calls = (cmd) => page.evaluate((c) => window.__fake.calls.filter(([n]) => n === c).length, cmd);
    const pendingOn = (locator) => locator.evaluate((b) => b.getAttribute("aria-busy") === "true" && b.disabled && !!b.querySelector(".corvel-spin"));
    const pill = page.locator(".corvel-bpick-pill");
    await pill.click();
    const feat = page.getByRole("option", { name: "feat" });
    await feat.click();
    await until(page, () => window.__fake.calls.some(([n]) => n === "git_checkout"));
    assert.equal(await pendingOn(feat), true);
    assert.equal(await pendingOn(pill), true);
    await page.screenshot({ path: shotPath("sc-pending-checkout") });
    const box = await feat.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.evaluate(() => window.__fake.releaseGit("checkout"));
    await page.getByText("Switched to feat").waitFor();
    assert.equal(await calls("git_checkout"), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("worktree rows: active ones cannot be removed, a sibling with a longer name is not active", async () => {
    const { page, context, panel } = await openPanel({ repoRoots: {} });
    const feat = panel.getByRole("button", { name: "Remove worktree for feat", exact: true });
    const feat2 = panel.getByRole("button", { name: "Remove worktree for feat2", exact: true });
    assert.equal(await feat.isDisabled(), false);
    assert.equal(await feat2.isDisabled(), false);
    assert.equal(await panel.getByRole("button", { name: "Remove worktree for main" }).count(), 0);
    await panel.getByRole("button", { name: "Open terminal at feat", exact: true }).click();
    await until(page, (p) => window.__fake.sessions().some((s) => s.cwd === p), `${WS.path}--feat`);
    // Back on the first tab the panel shows the main worktree again, with feat now in use.
    await page.keyboard.press("Control+Shift+Digit1");
    await until(page, () => document.querySelector('[aria-label="Remove worktree for feat"]')?.disabled === true);
    assert.equal(await feat.getAttribute("title"), "Close its terminals first, then remove");
    assert.equal(await feat2.isDisabled(), false);
    // Removing asks first; a cancel keeps the worktree, the confirming label removes it.
    await answerBoxes(page, "Cancel", "Remove");
    await feat2.click();
    await until(page, () => window.__fake.calls.filter(([c]) => c === "plugin:dialog|message").length === 1);
    assert.equal(await feat2.count(), 1);
    await feat2.click();
    await feat2.waitFor({ state: "detached" });
    assert.deepEqual((await messageBoxes(page)).map((b) => [b.title, b.buttons]), [
      ["Remove worktree", ["Remove", "Cancel"]],
      ["Remove worktree", ["Remove", "Cancel"]],
    ]);
    await context.close();
  });

  it("the diff view shows HEAD beside the working copy; an unreadable working copy is said, not shown as deleted", async () => {
    const { page, context, panel } = await openPanel({
      files: { ...FILES, [`${WS.path}/lib.ts`]: { error: "Only UTF-8 text files can be opened in the editor." } },
    });
    await panel.getByTitle("Open diff for src/app.ts").click();
    const diff = page.getByRole("dialog", { name: /src\/app\.ts/ });
    await diff.waitFor();
    assert.match(await diff.getByRole("heading").textContent(), /src\/app\.ts vs HEAD/);
    await until(page, () => {
      const t = document.querySelector(".monaco-diff-editor")?.textContent.replace(/\u00a0/g, " ") ?? "";
      return t.includes("version = 1") && t.includes("version = 2");
    });
    await page.keyboard.press("Escape");
    await diff.waitFor({ state: "detached" });

    await panel.getByTitle("Open diff for lib.ts").click();
    await page.getByRole("dialog").getByText("Working copy not available: Only UTF-8 text files can be opened in the editor.").waitFor();
    await page.getByRole("button", { name: "Close diff" }).click();
    await context.close();
  });
  it("a commit message typed while a new tab's restore ends stays in its box, and none of it reaches the shell", async () => {
    // The saved scrollback never comes in time: the new pane stops waiting for it mid-typing.
    const { page, context, panel, errors } = await openPanel({ scrollbackDelayMs: 5000 });
    const before = await page.evaluate(() => window.__fake.calls.filter(([c]) => c === "scrollback_load").length);
    await page.getByRole("button", { name: "New Tab" }).click();
    // The new pane has asked for its scrollback: the person clicks into the box and types.
    await until(page, (n) => window.__fake.calls.filter(([c]) => c === "scrollback_load").length > n, before);
    const box = panel.getByRole("textbox", { name: "Commit message" });
    await box.click();
    const typed = "fix the typo in the readme";
    await page.keyboard.type(typed, { delay: 60 });
    assert.equal(await box.inputValue(), typed);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Commit message");
    await page.screenshot({ path: shotPath("commit-typed-over-restore") });
    const written = await page.evaluate(() =>
      window.__fake.calls.filter(([c]) => c === "plugin:corvel|terminal_write").map(([, a]) => String.fromCharCode(...a.bytes)),
    );
    assert.deepEqual(written.filter((w) => /[a-z]/.test(w)), []);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
