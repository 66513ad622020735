import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { openPage, start, stop } from "./harness.mjs";

before(start);
after(stop);

const rootAttr = (page, name) => page.evaluate((n) => document.documentElement.getAttribute(n), name);
const monoFont = (page) => page.evaluate(() => document.documentElement.style.getPropertyValue("--font-mono"));

describe("settings", () => {
  it("previews the draft on the whole page, cancel restores the saved look, save keeps it", async () => {
    const { page, context, errors } = await openPage();
    await page.evaluate(() => window.__fake.emit("corvel:menu:settings", null));
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.waitFor();
    assert.equal(await rootAttr(page, "data-corvel-theme"), "obsidian-grove");

    await dialog.getByLabel("Theme").selectOption("graphite-amber");
    await dialog.getByLabel("Font", { exact: true }).selectOption("ibm-plex-mono");
    await page.waitForFunction(() => document.documentElement.getAttribute("data-corvel-theme") === "graphite-amber");
    assert.match(await monoFont(page), /^"IBM Plex Mono"/);

    await dialog.getByRole("button", { name: "Cancel" }).click();
    await page.waitForFunction(() => document.documentElement.getAttribute("data-corvel-theme") === "obsidian-grove");
    assert.match(await monoFont(page), /^"SF Mono"/);

    await page.evaluate(() => window.__fake.emit("corvel:menu:settings", null));
    await dialog.waitFor();
    assert.equal(await dialog.getByLabel("Theme").inputValue(), "obsidian-grove");
    await dialog.getByLabel("Background").selectOption("deep");
    // The text being typed stays as typed; leaving the field brings it into range.
    await dialog.locator("#corvel-set-size").fill("8.6");
    assert.equal(await dialog.locator("#corvel-set-size").inputValue(), "8.6");
    await dialog.locator("#corvel-set-size").press("Tab");
    assert.equal(await dialog.locator("#corvel-set-size").inputValue(), "9");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await rootAttr(page, "data-corvel-background"), "deep");
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("corvel:customization:v2")));
    assert.deepEqual(stored, { fontId: "sf-mono", fontSize: 9, themeId: "obsidian-grove", backgroundId: "deep" });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("keeps the appearance picked in the dialog across a restart, also after Cancel", async () => {
    const { page, context } = await openPage();
    await page.evaluate(() => window.__fake.emit("corvel:menu:settings", null));
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.getByLabel("Appearance").selectOption("light");
    await page.waitForFunction(() => document.documentElement.getAttribute("data-corvel-appearance") === "light");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await rootAttr(page, "data-corvel-appearance"), "light");
    await page.reload();
    await page.waitForSelector("html[data-ready='1']");
    await page.waitForFunction(() => document.documentElement.getAttribute("data-corvel-appearance") === "light");
    await page.evaluate(() => window.__fake.emit("corvel:menu:settings", null));
    assert.equal(await page.getByRole("dialog", { name: "Settings" }).getByLabel("Appearance").inputValue(), "light");
    await context.close();
  });

  it("zooms the terminal font from the menu within its bounds", async () => {
    const { page, context } = await openPage();
    await page.evaluate(() => localStorage.setItem("corvel:customization:v2", JSON.stringify({ fontSize: 27 })));
    await page.reload();
    await page.waitForSelector("html[data-ready='1']");
    for (let i = 0; i < 3; i++) await page.evaluate(() => window.__fake.emit("corvel:menu:zoom-in", null));
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("corvel:customization:v2")).fontSize === 28);
    await page.evaluate(() => window.__fake.emit("corvel:menu:zoom-out", null));
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("corvel:customization:v2")).fontSize === 27);
    await context.close();
  });
});
