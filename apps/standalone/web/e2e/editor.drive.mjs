import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { answerBoxes, messageBoxes, openPage, start, stop, webViewDialogs, withWorkspace, WS } from "./harness.mjs";

before(start);
after(stop);

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 20000 });
const FILES = {
  [`${WS.path}/src/main.ts`]: "export const answer = 42;\n",
  [`${WS.path}/src/lib/util.ts`]: "export {};\n",
  [`${WS.path}/package.json`]: '{ "name": "osmira" }\n',
  [`${WS.path}/README.md`]: "# Osmira\n",
};
const diskText = (page, path) => page.evaluate((p) => window.__fake.files()[p], path);
const editorText = (page) => page.evaluate(() => document.querySelector(".corvel-wb .view-lines")?.textContent?.replace(/\u00a0/g, " ") ?? "");

async function runAction(page, label) {
  await page.keyboard.press("Control+Shift+K");
  const palette = page.getByRole("dialog", { name: "Command Palette" });
  await palette.waitFor();
  await palette.getByRole("combobox").fill(label);
  await palette.getByRole("option", { name: new RegExp(label) }).first().click();
  await palette.waitFor({ state: "detached" });
}

async function openFile(page, ...steps) {
  const files = page.getByRole("complementary", { name: "Files" });
  for (const name of steps) await files.getByRole("button", { name, exact: true }).click();
  const last = steps[steps.length - 1];
  await page.getByRole("tab", { name: new RegExp(last.replace(".", "\\.")) }).waitFor();
  await until(page, () => document.activeElement?.closest(".corvel-wb .monaco-editor") != null);
}

async function openExplorer(extra = {}) {
  const opened = await openPage(withWorkspace({ files: FILES, ...extra }));
  await until(opened.page, () => window.__fake.sessions().length === 1);
  await runAction(opened.page, "Toggle File Explorer");
  await opened.page.getByRole("complementary", { name: "Files" }).getByRole("button", { name: "src", exact: true }).waitFor();
  return opened;
}

describe("file explorer and editor", () => {
  it("browses, opens, edits and saves a file with Ctrl+S", async () => {
    const { page, context, errors } = await openExplorer();
    const files = page.getByRole("complementary", { name: "Files" });
    assert.deepEqual(await files.locator(".corvel-fx-name").allTextContents(), ["src", "package.json", "README.md"]);
    await openFile(page, "src", "lib", "util.ts");
    await files.getByRole("button", { name: "main.ts", exact: true }).click();
    await page.getByRole("tab", { name: /main\.ts/ }).waitFor();
    await until(page, () => (document.querySelector(".corvel-wb .view-lines")?.textContent ?? "").includes("answer"));

    await page.keyboard.press("Control+End");
    await page.keyboard.type("// edited");
    await page.getByRole("tab", { name: "● main.ts" }).waitFor();
    assert.equal(await page.locator(".corvel-wb-foot-state").textContent(), "Unsaved");
    await page.keyboard.press("Control+S");
    await page.getByRole("tab", { name: "main.ts", exact: true }).waitFor();
    assert.equal(await diskText(page, `${WS.path}/src/main.ts`), "export const answer = 42;\n// edited");
    assert.equal(await page.locator(".corvel-wb-foot-state").textContent(), "Saved");
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("corvel:editor:v1")));
    assert.deepEqual(stored.openPathsByWorkspace[WS.id], ["src/lib/util.ts", "src/main.ts"]);
    assert.equal(stored.activePathByWorkspace[WS.id], "src/main.ts");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a file changed on disk keeps the text with a banner; overwrite and reload both let the next save pass", async () => {
    const { page, context } = await openExplorer();
    const path = `${WS.path}/README.md`;
    await openFile(page, "README.md");
    await page.keyboard.press("Control+End");
    await page.keyboard.type("mine");
    await page.evaluate((p) => window.__fake.touch(p, "# Theirs\n"), path);
    await page.getByRole("button", { name: "Save", exact: true }).click();
    const banner = page.getByRole("alert").filter({ hasText: "Could not save README.md." });
    await banner.waitFor();
    assert.match(await banner.textContent(), /File changed on disk\. Reload before saving\./);
    assert.match(await editorText(page), /# Osmira\s*mine/);
    assert.equal(await page.getByRole("tab", { name: "● README.md" }).count(), 1);

    await banner.getByRole("button", { name: "Overwrite" }).click();
    await banner.waitFor({ state: "detached" });
    assert.equal(await diskText(page, path), "# Osmira\nmine");

    await page.evaluate((p) => window.__fake.touch(p, "# Theirs again\n"), path);
    await page.locator(".corvel-wb .monaco-editor [role=textbox]").focus();
    await page.keyboard.type("!");
    await page.keyboard.press("Control+S");
    await banner.waitFor();
    await answerBoxes(page, "Reload");
    await banner.getByRole("button", { name: "Reload from disk" }).click();
    await banner.waitFor({ state: "detached" });
    await until(page, () => document.querySelector(".corvel-wb .view-lines").textContent.replace(/\u00a0/g, " ").includes("Theirs again"));
    await page.locator(".corvel-wb .monaco-editor [role=textbox]").focus();
    await page.keyboard.type("x");
    await page.keyboard.press("Control+S");
    await until(page, (p) => window.__fake.files()[p].includes("x"), path);
    assert.equal(await page.getByRole("alert").filter({ hasText: "Could not save" }).count(), 0);
    await context.close();
  });

  it("a file deleted on disk is offered to be saved anew in the native box; the banner keeps the offer", async () => {
    const { page, context } = await openExplorer();
    const path = `${WS.path}/README.md`;
    await openFile(page, "README.md");
    await page.keyboard.press("Control+End");
    await page.keyboard.type("mine");
    await page.evaluate((p) => window.__fake.remove(p), path);
    await answerBoxes(page, "Cancel");
    await page.keyboard.press("Control+S");
    const banner = page.getByRole("alert").filter({ hasText: "Could not save README.md." });
    await banner.waitFor();
    assert.deepEqual(await messageBoxes(page), [
      { message: "README.md was deleted on disk. Save your text as a new file at README.md?", title: "File deleted", kind: "warning", buttons: ["Save as New File", "Cancel"] },
    ]);
    assert.match(await banner.textContent(), /The file was deleted on disk\./);
    assert.equal(await diskText(page, path), undefined);
    assert.equal(await page.getByRole("tab", { name: "● README.md" }).count(), 1);

    // The banner's button saves it anew; later saves are ordinary ones.
    await banner.getByRole("button", { name: "Save as New File" }).click();
    await banner.waitFor({ state: "detached" });
    assert.equal(await diskText(page, path), "# Osmira\nmine");
    await page.locator(".corvel-wb .monaco-editor [role=textbox]").focus();
    await page.keyboard.type("!");
    await page.keyboard.press("Control+S");
    await until(page, (p) => window.__fake.files()[p] === "# Osmira\nmine!", path);

    // Deleted again, and this time the box's confirming button re-creates it at once.
    await page.evaluate((p) => window.__fake.remove(p), path);
    await page.keyboard.type("?");
    await answerBoxes(page, "Save as New File");
    await page.keyboard.press("Control+S");
    await until(page, (p) => window.__fake.files()[p] === "# Osmira\nmine!?", path);
    assert.equal(await page.getByRole("alert").filter({ hasText: "Could not save" }).count(), 0);
    await context.close();
  });

  it("closing the window with unsaved text asks in the native box; File ▸ Save and Ctrl+Shift+S save from a terminal", async () => {
    const { page, context } = await openExplorer();
    const path = `${WS.path}/package.json`;
    await openFile(page, "package.json");
    await page.keyboard.press("Control+End");
    await page.keyboard.type("x");
    await page.getByRole("tab", { name: "● package.json" }).waitFor();
    await answerBoxes(page, "Cancel");
    await page.evaluate(() => window.__fake.emit("corvel:menu:close-window", null));
    await until(page, () => window.__fake.calls.some(([c]) => c === "plugin:dialog|message"));
    assert.deepEqual(await messageBoxes(page), [
      { message: "package.json has unsaved changes. Close Osmira and discard them?", title: "Unsaved changes", kind: "warning", buttons: ["Discard and Close", "Cancel"] },
    ]);
    assert.equal(await page.evaluate(() => window.__fake.destroyed), false);
    assert.equal(await page.getByRole("tab", { name: "● package.json" }).count(), 1);

    // From the terminal: the menu's Save (the native window takes its key first) and the key
    // itself where the page sees it both save the editor's file; plain Ctrl+S goes to the shell.
    await page.locator("[data-pane-id] .xterm").first().click();
    await page.keyboard.press("Control+S");
    await until(page, () => window.__fake.sessions()[0].received.includes("\u0013"));
    assert.equal(await diskText(page, path), '{ "name": "osmira" }\n');
    await page.evaluate(() => window.__fake.emit("corvel:menu:save", null));
    await until(page, (p) => window.__fake.files()[p].endsWith("x"), path);
    await page.getByRole("tab", { name: "package.json", exact: true }).waitFor();
    await page.locator(".corvel-wb .monaco-editor [role=textbox]").focus();
    await page.keyboard.type("y");
    await page.locator("[data-pane-id] .xterm").first().click();
    const typed = (await page.evaluate(() => window.__fake.sessions()[0].received)).length;
    await page.keyboard.press("Control+Shift+S");
    await until(page, (p) => window.__fake.files()[p].endsWith("xy"), path);
    assert.equal((await page.evaluate(() => window.__fake.sessions()[0].received)).length, typed);

    await page.locator(".corvel-wb .monaco-editor [role=textbox]").focus();
    await page.keyboard.type("!");
    await answerBoxes(page, "Discard and Close");
    await page.evaluate(() => window.__fake.emit("corvel:menu:close-window", null));
    await until(page, () => window.__fake.destroyed === true);
    await context.close();
  });

  it("the active tab is scrolled into view when the tabs overflow their row", async () => {
    const many = Object.fromEntries(Array.from({ length: 12 }, (_, i) => [`${WS.path}/file-${String(i).padStart(2, "0")}.txt`, `text ${i}\n`]));
    const opened = await openPage(withWorkspace({ files: many }), { width: 900, height: 700 });
    const { page, context } = opened;
    await until(page, () => window.__fake.sessions().length === 1);
    await runAction(page, "Toggle File Explorer");
    const files = page.getByRole("complementary", { name: "Files" });
    const inView = (name) =>
      page.evaluate((n) => {
        const row = document.querySelector(".corvel-wb-tablist").getBoundingClientRect();
        const tab = [...document.querySelectorAll(".corvel-wb-tab")].find((t) => t.getAttribute("aria-label") === n).getBoundingClientRect();
        return tab.left >= row.left - 1 && tab.right <= row.right + 1;
      }, name);
    for (const name of Object.keys(many).map((p) => p.split("/").pop())) {
      await files.getByRole("button", { name, exact: true }).click();
      await page.getByRole("tab", { name, exact: true }).waitFor();
      await until(page, (n) => document.querySelector(".corvel-wb-tab.is-active")?.getAttribute("aria-label") === n, name);
    }
    assert.equal(await inView("file-11.txt"), true);
    assert.equal(await inView("file-00.txt"), false);
    // Opened again from the explorer: the first tab comes back into view.
    await files.getByRole("button", { name: "file-00.txt", exact: true }).click();
    await until(page, () => document.querySelector(".corvel-wb-tab.is-active")?.getAttribute("aria-label") === "file-00.txt");
    await until(page, () => {
      const row = document.querySelector(".corvel-wb-tablist").getBoundingClientRect();
      const tab = document.querySelector(".corvel-wb-tab.is-active").getBoundingClientRect();
      return tab.left >= row.left - 1 && tab.right <= row.right + 1;
    });
    await context.close();
  });

  it("closing a dirty tab asks first; a file that cannot be read shows its error and cannot be saved", async () => {
    const { page, context } = await openExplorer({
      files: { ...FILES, [`${WS.path}/big.bin`]: { error: "Binary files cannot be opened in the editor." } },
    });
    const webDialogs = webViewDialogs(page);
    await openFile(page, "package.json");
    await page.keyboard.type("x");
    await answerBoxes(page, "Cancel");
    await page.getByRole("button", { name: "Close package.json" }).click();
    await until(page, () => window.__fake.calls.some(([c]) => c === "plugin:dialog|message"));
    assert.deepEqual(await messageBoxes(page), [
      { message: "Discard unsaved changes in package.json?", title: "Unsaved changes", kind: "warning", buttons: ["Discard", "Cancel"] },
    ]);
    assert.equal(await page.getByRole("tab", { name: "● package.json" }).count(), 1);

    await page.getByRole("complementary", { name: "Files" }).getByRole("button", { name: "big.bin", exact: true }).click();
    const panel = page.getByRole("alert").filter({ hasText: "Could not open big.bin" });
    await panel.waitFor();
    assert.match(await panel.textContent(), /Binary files cannot be opened in the editor\./);
    assert.equal(await page.getByRole("button", { name: "Save", exact: true }).isDisabled(), true);

    await answerBoxes(page, "Discard");
    await page.getByRole("button", { name: "Close package.json" }).click();
    await page.getByRole("tab", { name: /package\.json/ }).waitFor({ state: "detached" });
    assert.deepEqual(webDialogs, []);
    await context.close();
  });

  it("a TypeScript file's imports are not marked; its syntax errors are", async () => {
    const { page, context } = await openExplorer({
      files: {
        ...FILES,
        [`${WS.path}/src/main.ts`]: "import { trim } from './util/strings';\nexport const a: number = trim(' x ');\nconst = 1;\n",
      },
    });
    await openFile(page, "src", "main.ts");
    await until(page, () => document.querySelector(".corvel-wb .monaco-editor .squiggly-error"), undefined);
    // Every mark sits on the third line, the one that does not parse.
    const lines = await page.evaluate(() => {
      // A mark is drawn inside its line's overlay, which sits at the line's top.
      const marks = [...document.querySelectorAll(".corvel-wb .monaco-editor .squiggly-error")].map((e) => parseFloat(e.parentElement.style.top));
      const lineTops = [...document.querySelectorAll(".corvel-wb .view-line")].map((e) => parseFloat(e.style.top)).sort((a, b) => a - b);
      return marks.map((t) => lineTops.indexOf(t) + 1);
    });
    assert.ok(lines.length > 0);
    assert.deepEqual([...new Set(lines)], [3]);
    await context.close();
  });

  it("opening a JSON file starts only the JSON worker, from the page's own assets", async () => {
    const { page, context } = await openExplorer();
    const workers = [];
    page.on("worker", (w) => workers.push(new URL(w.url()).pathname));
    await openFile(page, "package.json");
    await until(page, () => document.querySelector(".corvel-wb .view-lines")?.textContent.includes("osmira"));
    const deadline = Date.now() + 15000;
    while (!workers.some((w) => w.includes("json.worker")) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    assert.ok(workers.every((w) => w.startsWith("/assets/")), workers.join(","));
    assert.ok(workers.some((w) => /json\.worker/.test(w)), workers.join(","));
    assert.ok(!workers.some((w) => /ts\.worker|css\.worker|html\.worker/.test(w)), workers.join(","));
    await context.close();
  });
});
