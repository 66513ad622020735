import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { fakeCalls, fakeSessions, openPage, start, stop, withWorkspace } from "./harness.mjs";

before(start);
after(stop);

const until = (page, fn, arg, timeout = 15000) => page.waitForFunction(fn, arg, { timeout });
const KEY = "osmira:notify-agent-finish";

async function openWithShell(extra = {}) {
  const opened = await openPage(withWorkspace(extra));
  await until(opened.page, () => window.__fake.sessions().length === 1);
  await until(opened.page, () => (document.querySelector(".xterm-rows")?.textContent ?? "").includes("$"));
  return opened;
}

const checkbox = async (page) => {
  await page.evaluate(() => window.__fake.emit("corvel:menu:settings", null));
  return page.getByRole("dialog", { name: "Settings" }).getByRole("checkbox", { name: /Notify on agent-run finish/ });
};

// The shell of the first pane reports a finished agent run.
const finishRun = (page, run) =>
  page.evaluate((r) => {
    const [s] = window.__fake.sessions();
    window.__fake.emit(`corvel:session-${s.id}`, { session_id: s.id, event: { type: "agent_run_finished", run: r } });
  }, run);
const run = (id) => ({ id, kind: "Claude", cwd: "/home/dev/osmira", started_at_ms: 1, ended_at_ms: 2, exit_code: 0 });

describe("agent-finish notifications", () => {
  for (const [stored, on] of [["TRUE", false], [" 1", false], [undefined, true], ["true", true]]) {
    it(`a stored ${JSON.stringify(stored)} reads as ${on ? "on" : "off"}`, async () => {
      const base = withWorkspace();
      if (stored !== undefined) base.appState[KEY] = stored;
      const { page, context } = await openPage(base);
      await until(page, () => window.__fake.calls.some(([c]) => c === "db_app_state_get"));
      const box = await checkbox(page);
      await page.waitForTimeout(0);
      assert.equal(await box.isChecked(), on);
      await context.close();
    });
  }

  it("switching off writes 0, and a finished run then sends nothing", async () => {
    const { page, context } = await openWithShell({ focused: false });
    const box = await checkbox(page);
    await box.uncheck();
    await until(page, () => window.__fake.calls.some(([c, a]) => c === "db_app_state_set" && a.key === "osmira:notify-agent-finish"));
    const [set] = (await fakeCalls(page, "db_app_state_set")).filter((a) => a.key === KEY);
    assert.equal(set.value, "0");
    assert.equal(typeof set.updatedAt, "number");
    await page.keyboard.press("Escape");
    await finishRun(page, run("r-off"));
    await until(page, () => document.querySelector("[data-agent]") !== null);
    assert.deepEqual(await page.evaluate(() => window.__fake.frame.notifications), []);
    await context.close();
  });

  it("is skipped while the window is focused, and sent once from the background", async () => {
    const { page, context } = await openWithShell();
    await finishRun(page, run("r-1"));
    await until(page, () => window.__fake.calls.some(([c]) => c === "plugin:window|is_focused"));
    assert.deepEqual(await page.evaluate(() => window.__fake.frame.notifications), []);
    await page.getByTestId("statusbar").getByText("Claude").waitFor();

    await page.evaluate(() => (window.__fake.config.focused = false));
    await finishRun(page, run("r-2"));
    await until(page, () => window.__fake.frame.notifications.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__fake.frame.notifications), [
      { title: "Claude run finished", body: "Agent finished in osmira", sound: "default" },
    ]);
    // The same run reported again is not news.
    await finishRun(page, run("r-2"));
    await finishRun(page, { ...run("r-3"), exit_code: 1 });
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__fake.frame.notifications.length), 1);
    assert.equal((await fakeSessions(page)).length, 1);
    await context.close();
  });
});

describe("updates and about", () => {
  const offer = (version) => ({ rid: 3, version, currentVersion: "2.0.1", date: "2026-12-01T00:00:00Z", body: "Fixes", rawJson: {} });

  it("offers 2.0.2 five seconds after start; taking it downloads, installs and relaunches", async () => {
    const { page, context, errors } = await openWithShell({ update: offer("2.0.2"), updateInstallDelayMs: 400 });
    const toast = page.getByText("Osmira 2.0.2 is available");
    await toast.waitFor({ timeout: 20000 });
    await page.getByRole("button", { name: "Restart & update" }).click();
    await page.getByText("Downloading update…").waitFor();
    await until(page, () => window.__fake.frame.restarted);
    assert.deepEqual(await fakeCalls(page, "plugin:updater|download_and_install"), [{ rid: 3 }]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("shows no toast for 2.0.1, and a failed download says why once", async () => {
    const same = await openWithShell({ update: offer("2.0.1") });
    await until(same.page, () => window.__fake.calls.some(([c]) => c === "plugin:updater|check"), undefined, 20000);
    await same.page.waitForTimeout(300);
    assert.equal(await same.page.getByText(/is available/).count(), 0);
    await same.context.close();

    const { page, context } = await openWithShell({ update: offer("2.0.2"), updateInstallError: "Update failed: the signature does not match" });
    await page.getByRole("button", { name: "Restart & update" }).click({ timeout: 20000 });
    await page.getByText("Update failed: the signature does not match", { exact: true }).waitFor();
    assert.equal(await page.evaluate(() => window.__fake.frame.restarted), false);
    await context.close();
  });

  it("the about dialog shows the running application's version and, on Linux, no privacy panes", async () => {
    // Not the page's own build version: the one the window shell reports for the running program.
    const { page, context } = await openWithShell({ appVersion: "2.0.9" });
    await page.keyboard.press("Control+Shift+KeyK");
    const palette = page.getByRole("dialog", { name: "Command Palette" });
    await palette.getByRole("combobox").fill("About");
    await palette.getByText("About Osmira").click();
    const about = page.getByRole("dialog", { name: "Osmira" });
    await about.getByText("Version 2.0.9").waitFor();
    // A Linux desktop has no System Settings panes to open.
    assert.equal(await about.getByText("Full Disk Access").count(), 0);
    await about.getByRole("button", { name: "Done" }).click();
    await about.waitFor({ state: "detached" });
    await context.close();
  });
});
