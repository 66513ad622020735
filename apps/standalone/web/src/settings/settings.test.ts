import { afterEach, describe, expect, it } from "vitest";
import {
  buildTerminalTheme,
  clampFontSize,
  CUSTOMIZATION_KEY,
  CUSTOMIZATION_KEY_V1,
  DEFAULT_CUSTOMIZATION,
  drawnLook,
  readCustomization,
  THEME_PRESETS,
  typedFontSize,
  writeCustomization,
} from "./customization";
import { appearanceOf, appearanceWord, nextChoice, parseThemeChoice, themeOfChoice, type ThemeChoice } from "./themeChoice";

const g = globalThis as unknown as { window?: { localStorage: Storage } };

function memoryStorage(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init));
  return {
    map: m,
    storage: {
      getItem: (k: string) => (m.has(k) ? m.get(k)! : null),
      setItem: (k: string, v: string) => void m.set(k, v),
    } as unknown as Storage,
  };
}

afterEach(() => {
  delete g.window;
});

describe("readCustomization", () => {
  it.each([
    [
      '{"fontId":"x","fontSize":"40","themeId":"carbon-orbit","backgroundId":"deep"}',
      { fontId: "sf-mono", fontSize: 28, themeId: "carbon-orbit", backgroundId: "deep" },
    ],
    ['{"fontId":"geist-mono","themeId":"nope"}', { ...DEFAULT_CUSTOMIZATION, fontId: "geist-mono" }],
    ['{"fontSize":8.6,"backgroundId":"subtle"}', { ...DEFAULT_CUSTOMIZATION, fontSize: 9, backgroundId: "subtle" }],
    ['{"fontSize":null}', DEFAULT_CUSTOMIZATION],
    ["not json", DEFAULT_CUSTOMIZATION],
    ["[1,2]", DEFAULT_CUSTOMIZATION],
  ])("reads %s", (stored, expected) => {
    g.window = { localStorage: memoryStorage({ [CUSTOMIZATION_KEY]: stored }).storage };
    expect(readCustomization()).toEqual(expected);
  });

  it("migrates a first-version record with the default theme and background and keeps it", () => {
    const v1 = '{"fontId":"roboto-mono","fontSize":15,"themeId":"midnight-cyan","backgroundId":"deep"}';
    const mem = memoryStorage({ [CUSTOMIZATION_KEY_V1]: v1 });
    g.window = { localStorage: mem.storage };
    const expected = { fontId: "roboto-mono", fontSize: 15, themeId: "obsidian-grove", backgroundId: "solid" };
    expect(readCustomization()).toEqual(expected);
    expect(JSON.parse(mem.map.get(CUSTOMIZATION_KEY)!)).toEqual(expected);
    expect(mem.map.get(CUSTOMIZATION_KEY_V1)).toBe(v1);
  });

  it.each([
    ['{"fontId":"geist-mono","fontSize":15,"themeId":"carbon-orbit","backgroundId":"deep"}', 0, "geist-mono"],
    ['{"fontId":"geist-mono"}', 1, "geist-mono"],
    ['{"fontId":"gone","fontSize":15,"themeId":"carbon-orbit","backgroundId":"deep"}', 1, "roboto-mono"],
    [null, 1, "roboto-mono"],
  ])("makes the given defaults only when %s needs them", (stored, made, fontId) => {
    g.window = { localStorage: memoryStorage(stored === null ? {} : { [CUSTOMIZATION_KEY]: stored }).storage };
    let calls = 0;
    const defaults = () => {
      calls++;
      return { ...DEFAULT_CUSTOMIZATION, fontId: "roboto-mono" };
    };
    expect(readCustomization(defaults).fontId).toBe(fontId);
    expect(calls).toBe(made);
  });

  it("gives the defaults and drops writes when storage throws", () => {
    const throwing = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("quota");
      },
    } as unknown as Storage;
    g.window = { localStorage: throwing };
    expect(readCustomization()).toEqual(DEFAULT_CUSTOMIZATION);
    expect(() => writeCustomization(DEFAULT_CUSTOMIZATION)).not.toThrow();
    // and outside a page at all
    delete g.window;
    expect(readCustomization()).toEqual(DEFAULT_CUSTOMIZATION);
  });
});

describe("font size field", () => {
  it.each<[unknown, number]>([
    [8.6, 9],
    [12.5, 13],
    ["", 9],
    ["17", 17],
    ["abc", 13],
    [Infinity, 13],
    [100, 28],
  ])("%j gives %d", (input, size) => expect(clampFontSize(input)).toBe(size));
});

describe("typing in the size field", () => {
  // Typing "18" passes through "1": the field must keep it rather than jump to the minimum.
  it.each<[string, number | null]>([
    ["1", null],
    ["18", 18],
    ["9", 9],
    ["28", 28],
    ["29", null],
    ["", null],
    ["1.5", null],
    [" 14 ", 14],
  ])("%j gives %j", (text, size) => expect(typedFontSize(text)).toBe(size));
});

describe("the look actually drawn", () => {
  it.each<[string, "dark" | "light", "dark" | "light", string]>([
    ["obsidian-grove", "light", "light", "#fbfaf8"],
    ["obsidian-grove", "dark", "dark", "#0c0d0f"],
    ["carbon-orbit", "light", "dark", "#05070b"],
    ["graphite-amber", "light", "dark", "#070706"],
    ["midnight-cyan", "light", "dark", "#04070d"],
  ])("%s under %s is %s", (themeId, appearance, look, background) => {
    expect(drawnLook(themeId, appearance)).toBe(look);
    // A light page never keeps a dark terminal, and a dark theme's terminal stays dark.
    expect(buildTerminalTheme({ ...DEFAULT_CUSTOMIZATION, themeId }, appearance).background).toBe(background);
  });

  it("gives every dark theme a dark colour scheme, so the engine's own controls are dark too", async () => {
    // Read from disk: the test runner hands style sheets to a test empty.
    const fs = (await import(/* @vite-ignore */ ["node", "fs"].join(":"))) as { readFileSync(u: URL, enc: string): string };
    const css = fs.readFileSync(new URL("./theme.css", import.meta.url), "utf8");
    for (const t of THEME_PRESETS.filter((p) => p.id !== "obsidian-grove")) {
      const block = new RegExp(`:root\\[data-corvel-theme="${t.id}"\\]\\s*\\{([^}]*)\\}`).exec(css);
      expect(block?.[1], t.id).toMatch(/color-scheme:\s*dark;/);
    }
  });
});

describe("buildTerminalTheme", () => {
  it("sets line height by size and the background by theme and background", () => {
    expect(buildTerminalTheme({ ...DEFAULT_CUSTOMIZATION, fontSize: 12 }).font.lineHeight).toBe(1.38);
    expect(buildTerminalTheme({ ...DEFAULT_CUSTOMIZATION, fontSize: 13 }).font.lineHeight).toBe(1.35);
    const t = buildTerminalTheme({ ...DEFAULT_CUSTOMIZATION, themeId: "graphite-amber", backgroundId: "particles" });
    expect([t.background, t.cursorAccent, t.cursor]).toEqual(["#130f08", "#130f08", "#e6b15a"]);
    const unknown = buildTerminalTheme({ ...DEFAULT_CUSTOMIZATION, themeId: "gone", fontId: "gone" });
    expect([unknown.name, unknown.background, unknown.font.family]).toEqual([
      "tarvohq-substrate",
      "#0c0d0f",
      `"SF Mono", Menlo, ui-monospace, Monaco, Consolas, monospace`,
    ]);
    expect(buildTerminalTheme(DEFAULT_CUSTOMIZATION)).not.toBe(buildTerminalTheme(DEFAULT_CUSTOMIZATION));
  });
});

describe("theme choice", () => {
  it.each<[string, ThemeChoice | null]>([
    ["light", { mode: "light" }],
    ['"dark"', { mode: "dark" }],
    ['{"mode":"system"}', { mode: "system" }],
    ['{"mode":"sepia"}', null],
    ["{broken", null],
  ])("reads %s", (text, choice) => expect(parseThemeChoice(text)).toEqual(choice));

  it("keeps the appearance word across the custom theme that every start hands over", () => {
    const custom = buildTerminalTheme(DEFAULT_CUSTOMIZATION);
    let choice: ThemeChoice = nextChoice({ mode: "system" }, "light");
    choice = nextChoice(choice, custom);
    // what the next start reads back, and the custom theme handed over again
    const restarted = nextChoice(parseThemeChoice(JSON.stringify(choice))!, buildTerminalTheme(DEFAULT_CUSTOMIZATION));
    expect(appearanceWord(restarted)).toBe("light");
    expect(appearanceOf(restarted, themeOfChoice(restarted, true), true)).toBe("light");
    expect(themeOfChoice(restarted, true).background).toBe("#0c0d0f");
    // never having picked a word keeps the theme's own look
    const plain = nextChoice({ mode: "system" }, custom);
    expect(appearanceOf(plain, custom, false)).toBe("dark");
    expect(appearanceWord(parseThemeChoice(JSON.stringify(plain)))).toBe("system");
  });
});

