import { describe, expect, it } from "vitest";
import { FONT_PRESETS } from "./customization";
import { defaultFontId, familyInstalled, installedPresetIds, type Measure } from "./fontAvailability";
import { fontDetail } from "./SettingsDialog";

// A desktop with these families: a family draws only when it is one of them; a missing one
// measures as the fallback behind it.
const desktop = (families: string[]): Measure => (font) => {
  const m = /^72px (?:"([^"]+)", )?(\w+)$/.exec(font);
  if (!m) return null;
  const drawn = m[1] && families.includes(m[1]) ? m[1] : m[2];
  return drawn.length * 10 + (drawn === "serif" ? 3 : 0);
};

describe("fonts the desktop has", () => {
  it.each<[string, string[], boolean]>([
    ["a family that is there", ["JetBrains Mono"], true],
    ["a family that is not", ["DejaVu Sans Mono"], false],
    ["no way to measure: never marked missing", [], true],
  ])("%s", (name, families, expected) => {
    const measure: Measure = name.startsWith("no way") ? () => null : desktop(families);
    expect(familyInstalled(name.startsWith("a family that is there") ? "JetBrains Mono" : "SF Mono", measure)).toBe(expected);
  });

  it("starts a new user on the first installed preset, else on the first preset", () => {
    expect(defaultFontId(installedPresetIds(desktop(["Roboto Mono", "IBM Plex Mono"])))).toBe("ibm-plex-mono");
    expect(defaultFontId(installedPresetIds(desktop(["DejaVu Sans Mono"])))).toBe(FONT_PRESETS[0].id);
  });

  it("says when the chosen font is missing, and uses no Mac words on Linux", () => {
    const sf = FONT_PRESETS[0];
    expect(fontDetail(sf, false, false)).toBe("Not installed: the terminal draws in the next font of its list");
    expect(fontDetail(sf, true, false)).not.toMatch(/macOS/);
    expect(fontDetail(sf, true, true)).toBe("Native macOS terminal feel");
  });
});
