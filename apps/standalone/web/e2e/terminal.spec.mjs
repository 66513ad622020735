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
    assert.deepEqual(spawn.opts, {
      cwd: WS.path,
      rows: 40,
      cols: 120,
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
    // The emulator was fitted to its pane and the shell told its real size.
    assert.ok(session.resizes.length >= 1, "no resize reached the session");
    const [rows, cols] = session.resizes.at(-1);
    assert.ok(rows > 5 && cols > 20 && !(rows === 40 && cols === 120), `${rows}x${cols}`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("shows the exit banner and restarts the shell in the same emulator at the emulator's size", async () => {
    const { page, context } = await openWithShell();
    await firstPane(page).locator(".xterm").click();
    await page.keyboard.type("echo before-exit\r");
    await until(page, () => window.__fake.sessions()[0].resizes.length > 0);
    const fitted = (await fakeSessions(page))[0].resizes.at(-1);
    await page.keyboard.type("exit\r");
    const banner = page.locator(".corvel-exit-banner");
    await banner.waitFor();
    assert.equal(await banner.locator(".corvel-exit-banner-text").textContent(), "Shell session ended");
    await banner.getByRole("button", { name: "Restart shell" }).click();
    await banner.waitFor({ state: "detached" });
    await until(page, () => window.__fake.sessions().length === 2);
    await until(page, (f) => JSON.stringify(window.__fake.sessions()[1].resizes.at(-1)) === JSON.stringify(f), fitted);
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
});
