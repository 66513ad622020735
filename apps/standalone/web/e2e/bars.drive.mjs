import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { answerBoxes, fakeCalls, fakeSessions, messageBoxes, openPage, start, stop, webViewDialogs, withWorkspace, WS } from "./harness.mjs";

before(start);
after(stop);

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });
const toolbarButton = (page, name) => page.getByTestId("toolbar").getByRole("button", { name, exact: true });

async function openWithShell(extra = {}, opts) {
  const opened = await openPage(withWorkspace(extra), opts);
  await until(opened.page, () => window.__fake.sessions().length === 1);
  await until(opened.page, () => (document.querySelector(".xterm-rows")?.textContent ?? "").includes("$"));
  return opened;
}

// The snapshot button's passing states last 1,800 ms, less than a few round trips to the page on a
// loaded machine: the page itself watches for `label` and reads the status beside it at that
// moment, and again `stillAfterMs` later.
function watchSnapshot(page, label, stillAfterMs = 0) {
  return page.evaluate(
    ({ label, stillAfterMs }) =>
      new Promise((resolve, reject) => {
        const bar = document.querySelector('[data-testid="toolbar"]');
        const read = () => {
          const status = bar.querySelector('[role="status"]');
          return {
            label: bar.querySelector(`button[aria-label="${label}"]`) ? label : null,
            text: status?.textContent ?? null,
            tone: status?.getAttribute("data-tone") ?? null,
          };
        };
        const fail = setTimeout(() => reject(new Error(`the toolbar never showed ${label}`)), 15000);
        const seen = (first) => {
          clearTimeout(fail);
          setTimeout(() => resolve({ first, later: read() }), stillAfterMs);
        };
        const now = read();
        if (now.label) return seen(now);
        const observer = new MutationObserver(() => {
          const state = read();
          if (!state.label) return;
          observer.disconnect();
          seen(state);
        });
        observer.observe(bar, { subtree: true, childList: true, attributes: true, characterData: true });
      }),
    { label, stillAfterMs },
  );
}

const PORTS = [
  { pid: 4100, port: 3000, address: "*:3000", processName: "node", command: "node /home/dev/site/server.js" },
  { pid: 4200, port: 5173, address: "[::1]:5173", processName: "vite", command: "vite --port 5173" },
];

describe("toolbar and status bar", () => {
  it("saves the workspace snapshot, shows Saved, and is idle again after 1,800 ms", async () => {
    const { page, context, errors } = await openWithShell();
    const idle = toolbarButton(page, "Save Workspace Snapshot");
    // Timers only fire late, never early: a second on it still says Saved.
    const [shown] = await Promise.all([watchSnapshot(page, "Workspace Snapshot Saved", 1000), idle.click()]);
    assert.deepEqual(shown.first, { label: "Workspace Snapshot Saved", text: "Saved", tone: null });
    assert.deepEqual(shown.later, shown.first);
    await idle.waitFor({ timeout: 10000 });
    assert.equal(await page.getByTestId("toolbar").getByRole("status").count(), 0);

    assert.deepEqual(errors, []);
    await context.close();
  });

  it("shows Error for a save before the start-up restore has finished", async () => {
    const { page, context } = await openPage(withWorkspace({ appStateDelayMs: 4000 }));
    const idle = toolbarButton(page, "Save Workspace Snapshot");
    const [shown] = await Promise.all([watchSnapshot(page, "Workspace Snapshot Save Failed"), idle.click()]);
    assert.deepEqual(shown.first, { label: "Workspace Snapshot Save Failed", text: "Error", tone: "warning" });
    await idle.waitFor({ timeout: 10000 });
    await context.close();
  });

  it("says when the repository's watch misses folders, and not otherwise", async () => {
    for (const partial of [true, false]) {
      const { page, context } = await openWithShell({ git: { root: WS.path, branch: "main", watchPartial: partial } });
      const bar = page.getByTestId("statusbar");
      await bar.getByText("main").waitFor();
      const pill = bar.getByText("partly watched");
      if (partial) {
        await pill.waitFor();
        assert.match(await pill.getAttribute("title"), /limit of file watches/);
      } else {
        await page.waitForTimeout(200);
        assert.equal(await pill.count(), 0);
      }
      if (process.env.CORVEL_SHOTS) await page.screenshot({ path: `${process.env.CORVEL_SHOTS}/watch-partial-${partial}.png` });
      await context.close();
    }
  });

  it("shows the workspace and the last two parts of the folder, no repo outside one, and hides the sidebar", async () => {
    const { page, context } = await openWithShell();
    const bar = page.getByTestId("statusbar");
    const cwd = bar.getByRole("button", { name: /osmira/ });
    assert.equal(await cwd.getAttribute("title"), WS.path);
    assert.equal(await bar.locator(".corvel-status-path").textContent(), "dev/osmira");
    await bar.getByText("no repo").waitFor();
    await cwd.click();
    await until(page, (p) => window.__fake.calls.some(([c, a]) => c === "fs_reveal_in_finder" && a.path === p), WS.path);

    await toolbarButton(page, "Hide sidebar").click();
    await toolbarButton(page, "Show sidebar").waitFor();
    assert.equal(await page.getByRole("navigation", { name: "Workspaces" }).count(), 0);
    await context.close();
  });
});

describe("dev ports panel", () => {
  it("lists the servers, asks before a kill, kills exactly the listed row and lists again", async () => {
    const { page, context } = await openWithShell({ ports: PORTS });
    await toolbarButton(page, "Show Dev Ports").click();
    const panel = page.getByRole("dialog", { name: "Dev Ports" });
    await panel.getByTestId("dev-port").nth(1).waitFor();
    const rows = await panel.getByTestId("dev-port").allTextContents();
    assert.match(rows[0], /:3000.*node.*pid 4100.*localhost:3000.*node ~\/site\/server\.js/);
    assert.match(rows[1], /:5173.*vite.*localhost:5173/);

    const webDialogs = webViewDialogs(page);
    await answerBoxes(page, "Cancel");
    await panel.getByRole("button", { name: "Kill" }).first().click();
    await until(page, () => window.__fake.calls.some(([c]) => c === "plugin:dialog|message"));
    assert.deepEqual(await messageBoxes(page), [
      { message: "Kill node on :3000?", title: "Kill process", kind: "warning", buttons: ["Kill", "Cancel"] },
    ]);
    assert.deepEqual(await page.evaluate(() => window.__fake.frame.portKills), []);

    await answerBoxes(page, "Kill");
    await panel.getByRole("button", { name: "Kill" }).first().click();
    await until(page, () => document.querySelectorAll("[data-testid='dev-port']").length === 1);
    const { processName, ...listed } = PORTS[0];
    assert.equal(processName, "node");
    assert.deepEqual(await page.evaluate(() => window.__fake.frame.portKills), [listed]);
    assert.equal((await fakeCalls(page, "dev_ports_list")).length, 2);

    // A refused kill shows the native text and keeps the list.
    await page.evaluate(() => (window.__fake.config.portKillError = "refusing to kill this process"));
    await answerBoxes(page, "Kill");
    await panel.getByRole("button", { name: "Kill" }).click();
    await panel.getByRole("alert").getByText("refusing to kill this process").waitFor();
    assert.equal(await panel.getByTestId("dev-port").count(), 1);
    assert.deepEqual(webDialogs, []);
    await context.close();
  });

  it("closes once from its own toolbar button, on Escape and on a press outside", async () => {
    const { page, context } = await openWithShell({ ports: [] });
    const panel = page.getByRole("dialog", { name: "Dev Ports" });
    await toolbarButton(page, "Show Dev Ports").click();
    await panel.getByText("No developer servers detected.").waitFor();
    await toolbarButton(page, "Hide Dev Ports").click();
    await panel.waitFor({ state: "detached" });
    await toolbarButton(page, "Show Dev Ports").waitFor();

    // Escape from inside a terminal closes it too, and the shell does not get the key.
    await toolbarButton(page, "Show Dev Ports").click();
    await panel.waitFor();
    await page.locator(".xterm-helper-textarea").first().focus();
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });

    await toolbarButton(page, "Show Dev Ports").click();
    await panel.waitFor();
    await page.getByTestId("statusbar").click({ position: { x: 600, y: 10 } });
    await panel.waitFor({ state: "detached" });
    assert.equal((await fakeSessions(page))[0].received, "");

    await page.evaluate(() => (window.__fake.config.portsListError = "failed to run lsof: No such file or directory"));
    await toolbarButton(page, "Show Dev Ports").click();
    await panel.getByRole("alert").getByText("failed to run lsof: No such file or directory").waitFor();
    assert.equal(await panel.getByText("No developer servers detected.").count(), 0);
    await context.close();
  });
});

// A two-pane tab with the sidebar hidden: the left pane starts at CSS x 0, y 40.
async function twoPanes(extra = {}) {
  const opened = await openWithShell(extra);
  const { page } = opened;
  await toolbarButton(page, "Hide sidebar").click();
  await page.getByTestId("toolbar").getByRole("button", { name: /^Split Right/ }).click();
  await until(page, () => window.__fake.sessions().length === 2 && document.querySelectorAll("[data-pane-id]").length === 2);
  // Both shells are ready once their prompts are drawn.
  await until(page, () => Array.from(document.querySelectorAll("[data-pane-id] .xterm-rows"), (r) => r.textContent).filter((t) => t.includes("$")).length === 2);
  await page.evaluate(() => Object.defineProperty(window, "devicePixelRatio", { get: () => 2, configurable: true }));
  return opened;
}

describe("native file drops", () => {
  it("maps physical pixels through the pixel ratio to the pane under the point; control characters are left out", async () => {
    const { page, context } = await twoPanes();
    const [left] = await fakeSessions(page);
    const leftId = await page.locator("[data-pane-id]").first().getAttribute("data-pane-id");
    const hit = await page.evaluate(() => document.elementFromPoint(100, 50)?.closest("[data-pane-id]")?.getAttribute("data-pane-id"));
    assert.equal(hit, leftId);

    await page.evaluate(() => window.__fake.emit("corvel:drag:enter", { paths: ["/tmp/x"], position: { x: 200, y: 100 } }));
    const overlay = page.getByTestId("drop-overlay");
    await overlay.getByText("Drop image to attach · Drop file to insert path").waitFor();
    const box = await overlay.boundingBox();
    assert.ok(box.x >= 3 && box.x <= 5 && box.y >= 43 && box.y <= 45, JSON.stringify(box));
    await page.evaluate(() => window.__fake.emit("corvel:drag:leave", null));
    await overlay.waitFor({ state: "detached" });

    await page.evaluate(() =>
      window.__fake.emit("corvel:drag:drop", { paths: ["/home/dev/evil\x03name", "/home/dev/it's here.txt"], position: { x: 200, y: 100 } }),
    );
    await until(page, (id) => window.__fake.sessions().find((s) => s.id === id).received.length > 0, left.id);
    const sessions = await fakeSessions(page);
    assert.equal(sessions.find((s) => s.id === left.id).received, " '/home/dev/it'\\''s here.txt' ");
    assert.equal(sessions.find((s) => s.id !== left.id).received, "");
    await context.close();
  });

  it("saves a dropped image as an attachment and types its saved path before the other file's", async () => {
    const { page, context } = await twoPanes({ fileBytes: { "/home/dev/Shot.PNG": [137, 80, 78, 71] } });
    // Outside every pane (the toolbar): nothing is saved or typed, not even into the active pane.
    await page.evaluate(() => window.__fake.emit("corvel:drag:drop", { paths: ["/home/dev/Shot.PNG", "/home/dev/notes.md"], position: { x: 40, y: 20 } }));
    // Over the right pane, in physical pixels: that pane gets both paths.
    await page.evaluate(() => {
      const r = document.querySelectorAll("[data-pane-id]")[1].getBoundingClientRect();
      const k = window.devicePixelRatio;
      window.__fake.emit("corvel:drag:drop", { paths: ["/home/dev/Shot.PNG", "/home/dev/notes.md"], position: { x: (r.left + r.width / 2) * k, y: (r.top + r.height / 2) * k } });
    });
    await until(page, () => window.__fake.sessions()[1].received.length > 0);
    assert.equal((await page.evaluate(() => window.__fake.frame.attachments)).length, 1);
    assert.equal((await fakeSessions(page))[0].received, "");
    const [saved] = await page.evaluate(() => window.__fake.frame.attachments);
    assert.deepEqual(saved.bytes, [137, 80, 78, 71]);
    assert.equal(saved.ext, "png");
    assert.match(saved.path, /^\/home\/dev\/osmira\/\.corvel\/attachments\/[0-9a-f-]{36}\.png$/);
    const [, right] = await fakeSessions(page);
    assert.equal(right.received, ` '${saved.path}' '/home/dev/notes.md' `);
    await context.close();
  });
});

describe("pasted images", () => {
  // Aimed at the terminal's input, as a paste key in a pane is: the terminal stops every
  // paste that reaches it there.
  const paste = (page, type) =>
    page.evaluate((t) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array([1, 2, 3])], "clip", { type: t }));
      const target = document.querySelector(".xterm-helper-textarea");
      if (!target) throw new Error("no terminal input");
      target.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    }, type);

  it("saves the image with its subtype as extension, types the saved path and previews it", async () => {
    const { page, context } = await openWithShell({ fileBytes: {} });
    await paste(page, "image/png;charset=x");
    const preview = page.getByRole("dialog", { name: "Image preview" });
    await preview.waitFor();
    const [saved] = await page.evaluate(() => window.__fake.frame.attachments);
    assert.equal(saved.ext, "png");
    assert.deepEqual(saved.bytes, [1, 2, 3]);
    const [session] = await fakeSessions(page);
    assert.equal(session.received, ` '${saved.path}' `);
    await preview.getByText(saved.path.split("/").pop()).waitFor();
    await preview.getByText("3 B").waitFor();
    await page.keyboard.press("Escape");
    await preview.waitFor({ state: "detached" });
    // The save put ".corvel/" into the workspace's .gitignore, and the toast says so; a second
    // image leaves the file as it is and says nothing more.
    const notice = page.getByText("Osmira added .corvel/ to the workspace's .gitignore, so attachments stay out of git.");
    await notice.waitFor();
    assert.equal(await page.evaluate(() => window.__fake.files()["/home/dev/osmira/.gitignore"]), ".corvel/\n");
    await page.getByRole("button", { name: "Close toast" }).click();
    await notice.waitFor({ state: "detached" });
    await paste(page, "image/png");
    await until(page, () => window.__fake.frame.attachments.length === 2);
    await preview.waitFor();
    await page.waitForTimeout(300);
    assert.equal(await notice.count(), 0);
    await context.close();
  });
});
