import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { fakeCalls, fakeSessions, openPage, screenText, start, stop, withWorkspace, WS } from "./harness.mjs";

before(start);
after(stop);

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });
const firstPane = (page) => page.locator("[data-pane-id]").first();

async function openWithShell(extra = {}) {
  const opened = await openPage(withWorkspace(extra));
  await until(opened.page, () => window.__fake.sessions().length === 1);
  await until(opened.page, () => (document.querySelector(".xterm-rows")?.textContent ?? "").includes("$"));
  return opened;
}

describe("terminal pane", () => {
  it("starts the first tab in the workspace with its spawn options and shows typed input and output", async () => {
    const { page, context, errors } = await openWithShell();
    const [spawn] = await fakeCalls(page, "plugin:corvel|terminal_spawn");
    // The shell starts at the size its emulator was fitted to, not the stored 40 x 120.
    const { rows: spawnRows, cols: spawnCols } = spawn.opts;
    assert.ok(spawnRows > 5 && spawnCols > 20 && !(spawnRows === 40 && spawnCols === 120), `${spawnRows}x${spawnCols}`);
    assert.deepEqual(spawn.opts, {
      cwd: WS.path,
      rows: spawnRows,
      cols: spawnCols,
      env: [["CORVEL_COMPACT_PROMPT", "1"]],
      transcript_dir: `${WS.path}/.corvel/transcripts`,
      zdotdir: "/opt/osmira/zdotdir",
    });
    await firstPane(page).locator(".xterm").click();
    await page.keyboard.type("echo osmira-42");
    await page.keyboard.press("Enter");
    await until(page, () => /osmira-42[\s\S]*osmira-42/.test(document.querySelector(".xterm-rows").textContent));
    const lines = (await screenText(page)).split("\n").map((l) => l.trimEnd());
    assert.ok(lines.includes("$ echo osmira-42"), lines.join("|"));
    assert.ok(lines.includes("osmira-42"), lines.join("|"));

    // A fast burst arrives whole and in order, and the page's own keys never reach the shell.
    const burst = "printf %s abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    await page.keyboard.type(burst, { delay: 0 });
    await page.keyboard.press("Control+Shift+Digit3");
    // The palette key opens the palette and closes it again; the shell sees neither press.
    await page.keyboard.press("Control+Shift+KeyK");
    await page.getByRole("dialog", { name: "Command Palette" }).waitFor();
    await page.keyboard.press("Control+Shift+KeyK");
    await page.getByRole("dialog", { name: "Command Palette" }).waitFor({ state: "detached" });
    await until(page, () => document.activeElement?.classList.contains("xterm-helper-textarea"));
    await page.keyboard.press("Enter");
    await until(page, (b) => window.__fake.sessions()[0].received.endsWith(b + "\r"), burst);
    const [session] = await fakeSessions(page);
    assert.equal(session.received, `echo osmira-42\r${burst}\r`);
    // The size the shell knows is the emulator's.
    const [rows, cols] = session.resizes.at(-1) ?? [spawnRows, spawnCols];
    const shown = await page.evaluate(() => {
      const r = document.querySelector(".xterm-rows");
      return r ? r.children.length : 0;
    });
    assert.equal(rows, shown);
    assert.ok(cols > 20);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("shows the exit banner and restarts the shell in the same emulator at the emulator's size", async () => {
    const { page, context } = await openWithShell();
    await firstPane(page).locator(".xterm").click();
    await page.keyboard.type("echo before-exit\r");
    const first = (await fakeSessions(page))[0];
    const fitted = first.resizes.at(-1) ?? [first.opts.rows, first.opts.cols];
    await page.keyboard.type("exit\r");
    const banner = page.locator(".corvel-exit-banner");
    await banner.waitFor();
    assert.equal(await banner.locator(".corvel-exit-banner-text").textContent(), "Shell session ended");
    await banner.getByRole("button", { name: "Restart shell" }).click();
    await banner.waitFor({ state: "detached" });
    await until(page, () => window.__fake.sessions().length === 2);
    const restartedAt = await page.evaluate(() => window.__fake.sessions()[1].opts);
    assert.deepEqual([restartedAt.rows, restartedAt.cols], fitted);
    assert.ok((await screenText(page)).includes("before-exit"), "the old output stays above the new prompt");
    await page.keyboard.type("echo again\r");
    await until(page, () => window.__fake.sessions()[1].received === "echo again\r");

    // Close pane from the banner ends the tab with its only pane.
    await page.keyboard.type("exit\r");
    await banner.waitFor();
    await banner.getByRole("button", { name: "Close pane" }).click();
    await page.getByTestId("empty-workspace").waitFor();
    await context.close();
  });

  it("says in its place how much output a slow page was not given, and sends the shell nothing", async () => {
    const { page, context } = await openWithShell();
    const [session] = await fakeSessions(page);
    await page.evaluate((id) => {
      window.__fake.output(id, "line before\r\n");
      window.__fake.emit(`corvel:session-${id}`, { session_id: id, event: { type: "output_skipped", bytes: 1234567 } });
      window.__fake.output(id, "line after\r\n");
    }, session.id);
    await until(page, () => (document.querySelector(".xterm-rows")?.textContent ?? "").includes("line after"));
    const rows = (await screenText(page)).split("\n").map((r) => r.trimEnd());
    const at = rows.indexOf("1,234,567 bytes of output were skipped");
    assert.ok(at > rows.indexOf("line before") && at < rows.indexOf("line after"), rows.join("\n"));
    assert.equal((await fakeSessions(page))[0].received, "");
    if (process.env.CORVEL_SHOTS) await page.screenshot({ path: `${process.env.CORVEL_SHOTS}/skipped-output.png` });
    await context.close();
  });
});

describe("scrollback restore", () => {
  const opts = { cwd: WS.path, rows: 40, cols: 120, env: [["CORVEL_COMPACT_PROMPT", "1"]], transcript_dir: `${WS.path}/.corvel/transcripts` };
  const tab = { id: "tab-1", workspaceId: WS.id, sessionOpts: opts, title: "osmira", layout: { tree: { kind: "leaf", id: "tab-1", opts }, activePaneId: "tab-1", zoomedPaneId: null } };
  const withTab = (delayMs) => {
    const config = withWorkspace({ scrollback: { "tab-1": "old output line\r\n" }, scrollbackDelayMs: delayMs });
    const snap = JSON.parse(config.appState["corvel:app-snapshot:v1"]);
    config.appState["corvel:app-snapshot:v1"] = JSON.stringify({ ...snap, tabs: [tab], activeIdsByWorkspace: { [WS.id]: "tab-1" } });
    return config;
  };
  const lines = async (page) => (await screenText(page)).split("\n").map((l) => l.trim());

  it("shows live output that arrived during a slow restore after the restored text and the marker", async () => {
    const { page, context } = await openPage(withTab(700));
    await until(page, () => document.querySelector(".xterm-rows")?.textContent.includes("previous session"));
    await until(page, () => /previous session[\s\S]*\$/.test(document.querySelector(".xterm-rows").textContent));
    const l = await lines(page);
    const old = l.indexOf("old output line");
    const marker = l.findIndex((x) => x.includes("previous session"));
    const prompt = l.findIndex((x, i) => i > marker && x.startsWith("$"));
    assert.ok(old >= 0 && old < marker && marker < prompt, l.join("|"));
    // The load goes out as its timer starts, ahead of the calls of the pane's other start-up
    // work; asked after them, its time ran out on a loaded machine before it was even asked.
    const names = (await page.evaluate(() => window.__fake.calls.map(([n]) => n))).filter((n) => n === "scrollback_load" || n === "plugin:corvel|terminal_spawn");
    assert.deepEqual(names, ["scrollback_load", "plugin:corvel|terminal_spawn"]);
    await context.close();
  });

  it("shows nothing restored when the restore answers after its time", async () => {
    const { page, context } = await openPage(withTab(1500));
    await until(page, () => (document.querySelector(".xterm-rows")?.textContent ?? "").includes("$"));
    // The late answer has come, and two frames later nothing of it is drawn.
    await until(page, () => window.__fake.scrollbackAnswered >= 1);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const l = await lines(page);
    assert.ok(!l.some((x) => x.includes("old output line") || x.includes("previous session")), l.join("|"));
    await context.close();
  });
});
