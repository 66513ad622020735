import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { openPage, start, stop, withWorkspace, WS } from "./harness.mjs";

before(start);
after(stop);

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 20000 });
const GONE = { id: "ws-gone", path: "/home/dev/gone", name: "gone", last_opened_at: 0 };
const FILES = { [`${WS.path}/src/lib/a.ts`]: "", [`${WS.path}/docs/b.md`]: "", [`${WS.path}/c.txt`]: "" };

async function openPalette(page) {
  await page.keyboard.press("Control+Shift+K");
  const palette = page.getByRole("dialog", { name: "Command Palette" });
  await palette.waitFor();
  await until(page, () => document.querySelector(".corvel-palette-input")?.placeholder === "Type a command or search…");
  return palette;
}
const headings = (palette) => palette.locator("[cmdk-group-heading]").allTextContents();

describe("command palette", () => {
  it("lists actions, folders and workspaces; Ctrl+Shift+K toggles it; a folder opens a tab there", async () => {
    const { page, context, errors } = await openPage(withWorkspace({ files: FILES, workspaces: [WS, GONE] }));
    await until(page, () => window.__fake.sessions().length === 1);
    const palette = await openPalette(page);
    assert.deepEqual(await headings(palette), ["Actions", "Workspaces", "Directories", "Appearance"]);
    assert.deepEqual(await palette.locator(".corvel-palette-group").nth(2).locator(".corvel-palette-label").allTextContents(), ["docs", "src", "lib"]);
    const [[, index]] = await page.evaluate(() => window.__fake.calls.filter(([c]) => c === "fs_fuzzy_index"));
    assert.deepEqual(index, { root: WS.path, max: 200 });

    await palette.getByRole("combobox").fill("split");
    assert.deepEqual((await palette.locator(".corvel-palette-label").allTextContents()).slice(0, 2), ["Split Right", "Split Down"]);
    // A label typed whole, or its start, is what Enter runs, ahead of actions that match loosely.
    for (const [typed, first] of [["gone", "gone"], ["lib", "lib"], ["doc", "docs"]]) {
      await palette.getByRole("combobox").fill(typed);
      await palette.locator("[cmdk-item][data-selected='true']", { hasText: first }).waitFor();
      assert.equal(await palette.locator(".corvel-palette-label").first().textContent(), first);
    }
    await palette.getByRole("combobox").fill("zzzz-nothing");
    await palette.getByText("No results.").waitFor();

    await page.keyboard.press("Control+Shift+K");
    await palette.waitFor({ state: "detached" });
    const again = await openPalette(page);
    assert.equal(await again.getByRole("combobox").inputValue(), "");
    await again.getByRole("combobox").fill(`${WS.path}/src/lib`);
    await again.getByRole("option", { name: /^lib/ }).click();
    await again.waitFor({ state: "detached" });
    await until(page, (p) => window.__fake.sessions().some((s) => s.cwd === p), `${WS.path}/src/lib`);
    const exists = await page.evaluate(() => window.__fake.calls.filter(([c]) => c === "fs_path_exists").map(([, a]) => a.path));
    assert.deepEqual(exists, [`${WS.path}/src/lib`]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a workspace whose folder is gone says so and stays where it was; actions reach their panels", async () => {
    const { page, context } = await openPage(withWorkspace({ files: FILES, workspaces: [WS, GONE], missingPaths: [GONE.path] }));
    await until(page, () => window.__fake.sessions().length === 1);
    let palette = await openPalette(page);
    await palette.getByRole("option", { name: /^gone/ }).click();
    await page.getByText(`Path no longer exists: ${GONE.path}`).waitFor();
    assert.equal(await page.locator("[aria-current='true']").textContent(), "osmira");

    palette = await openPalette(page);
    await palette.getByRole("combobox").fill("Source Control");
    await palette.locator("[cmdk-item][data-selected='true']", { hasText: "Source Control" }).waitFor();
    await page.keyboard.press("Enter");
    await page.getByRole("complementary", { name: "Source control" }).waitFor();
    palette = await openPalette(page);
    await palette.getByRole("combobox").fill("Customize Appearance");
    await palette.locator("[cmdk-item][data-selected='true']", { hasText: "Customize Appearance" }).waitFor();
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Settings" }).waitFor();
    await context.close();
  });
});
