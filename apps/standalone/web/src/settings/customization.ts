// The user's terminal font, size, colour theme and background, the presets they pick from,
// and how the choice reaches the document and the terminal theme.
import { cloneTheme, LIGHT_THEME_NAME, type TerminalTheme } from "./themes";
import { readStored, writeStored } from "./storage";

export interface Customization {
  fontId: string;
  fontSize: number;
  themeId: string;
  backgroundId: string;
}

export interface Preset {
  id: string;
  label: string;
  description: string;
}
export interface FontPreset extends Preset {
  stack: string;
}

export const TERMINAL_FONT_SIZE_MIN = 9;
export const TERMINAL_FONT_SIZE_MAX = 28;
export const DEFAULT_CUSTOMIZATION: Customization = Object.freeze({
  fontId: "sf-mono",
  fontSize: 13,
  themeId: "obsidian-grove",
  backgroundId: "solid",
}) as Customization;

export const CUSTOMIZATION_KEY = "corvel:customization:v2";
export const CUSTOMIZATION_KEY_V1 = "corvel:customization:v1";

const font = (id: string, label: string, stack: string, description: string): FontPreset => ({ id, label, stack, description });

export const FONT_PRESETS: FontPreset[] = [
  font("sf-mono", "SF Mono", `"SF Mono", Menlo, ui-monospace, Monaco, Consolas, monospace`, "Native macOS terminal feel"),
  font("jetbrains-mono", "JetBrains Mono", `"JetBrains Mono", "SF Mono", ui-monospace, Menlo, Consolas, monospace`, "Balanced coding default"),
  font("intel-one-mono", "Intel One Mono", `"Intel One Mono", "JetBrains Mono", "SF Mono", ui-monospace, Menlo, monospace`, "Industrial and highly legible"),
  font("ibm-plex-mono", "IBM Plex Mono", `"IBM Plex Mono", "JetBrains Mono", "SF Mono", ui-monospace, Menlo, monospace`, "Technical, clean, wide counters"),
  font("geist-mono", "Geist Mono", `"Geist Mono", "JetBrains Mono", "SF Mono", ui-monospace, Menlo, monospace`, "Modern product-code feel"),
  font("atkinson-mono", "Atkinson Hyperlegible Mono", `"Atkinson Hyperlegible Mono", "JetBrains Mono", "SF Mono", ui-monospace, monospace`, "Accessible and distinct glyphs"),
  font("roboto-mono", "Roboto Mono", `"Roboto Mono", "JetBrains Mono", "SF Mono", ui-monospace, Menlo, monospace`, "Neutral and familiar"),
  font("space-mono", "Space Mono", `"Space Mono", "JetBrains Mono", "SF Mono", ui-monospace, Menlo, monospace`, "Squared and mechanical"),
  font("cascadia-mono", "Cascadia Mono", `"Cascadia Mono", "Cascadia Code", "JetBrains Mono", ui-monospace, Menlo, monospace`, "Clear Windows terminal heritage"),
];

export const THEME_PRESETS: Preset[] = [
  { id: "obsidian-grove", label: "TarvoHQ Substrate", description: "Warm graphite with the teal live tick" },
  { id: "carbon-orbit", label: "Carbon Orbit", description: "Neutral graphite with blue-cyan focus" },
  { id: "graphite-amber", label: "Graphite Amber", description: "Machine gray with warm amber cues" },
  { id: "midnight-cyan", label: "Midnight Cyan", description: "Cool terminal blue with crisp cyan accents" },
];

export const BACKGROUND_PRESETS: Preset[] = [
  { id: "solid", label: "Solid", description: "Quietest background" },
  { id: "subtle", label: "Subtle Dust", description: "Low texture for focus" },
  { id: "particles", label: "Warp Field", description: "Current particle field" },
  { id: "deep", label: "Deep Field", description: "Higher depth and contrast" },
];

const PALETTE_OF_THEME: Record<string, string> = {
  "obsidian-grove": "tarvohq-substrate",
  "carbon-orbit": "carbon-orbit",
  "graphite-amber": "graphite-amber",
  "midnight-cyan": "midnight-cyan",
};

// theme → [solid, subtle, particles, deep]
const TERMINAL_BACKGROUNDS: Record<string, string[]> = {
  "obsidian-grove": ["#0c0d0f", "#0d0e11", "#0d0f12", "#0a0b0d"],
  "carbon-orbit": ["#05070b", "#081019", "#071421", "#02050a"],
  "graphite-amber": ["#070706", "#0e0d0b", "#130f08", "#040403"],
  "midnight-cyan": ["#04070d", "#07111d", "#061622", "#02050a"],
};

export const getFontPreset = (id: string): FontPreset => FONT_PRESETS.find((p) => p.id === id) ?? FONT_PRESETS[0];

// Any value to a size in range: numeric text counts, a non-number gives the default size.
export function clampFontSize(value: unknown): number {
  const n = typeof value === "string" ? (value.trim() === "" ? 0 : Number(value)) : typeof value === "number" ? value : NaN;
  if (!Number.isFinite(n)) return DEFAULT_CUSTOMIZATION.fontSize;
  return Math.min(TERMINAL_FONT_SIZE_MAX, Math.max(TERMINAL_FONT_SIZE_MIN, Math.round(n)));
}

// What typing in the size field gives: a whole number in range, or nothing yet (a first digit
// such as the "1" of "18", an empty field), so the text the user is typing is left alone.
export function typedFontSize(text: string): number | null {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  const n = Number(text);
  return n >= TERMINAL_FONT_SIZE_MIN && n <= TERMINAL_FONT_SIZE_MAX ? n : null;
}

const knows = (presets: Preset[], id: unknown): id is string => typeof id === "string" && presets.some((p) => p.id === id);

/** The defaults, or how to make them: made only when a field needs them. */
export type CustomizationDefaults = Customization | (() => Customization);

function parseCustomization(text: string, keepLook: boolean, defaults: () => Customization): Customization {
  const raw: unknown = JSON.parse(text);
  const r = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  return {
    fontId: knows(FONT_PRESETS, r.fontId) ? r.fontId : defaults().fontId,
    fontSize: "fontSize" in r ? clampFontSize(r.fontSize) : defaults().fontSize,
    themeId: keepLook && knows(THEME_PRESETS, r.themeId) ? r.themeId : defaults().themeId,
    backgroundId: keepLook && knows(BACKGROUND_PRESETS, r.backgroundId) ? r.backgroundId : defaults().backgroundId,
  };
}

// `defaults`: what a missing or unknown field takes (the page passes a default font that is
// installed on this desktop).
// The page passes the installed defaults as a function: finding the installed font measures
// every preset, work a stored record with a known font never needs.
export function readCustomization(given: CustomizationDefaults = DEFAULT_CUSTOMIZATION): Customization {
  let made: Customization | null = null;
  const defaults = () => (made ??= typeof given === "function" ? given() : given);
  if (typeof window === "undefined") return { ...defaults() };
  try {
    const v2 = readStored(CUSTOMIZATION_KEY);
    if (v2 !== null) return parseCustomization(v2, true, defaults);
    const v1 = readStored(CUSTOMIZATION_KEY_V1);
    if (v1 !== null) {
      // The first version had no theme or background; the record under v1 stays as it is.
      const migrated = parseCustomization(v1, false, defaults);
      writeCustomization(migrated);
      return migrated;
    }
  } catch {
    // a record that does not parse counts as none
  }
  return { ...defaults() };
}

export function writeCustomization(c: Customization): void {
  writeStored(CUSTOMIZATION_KEY, JSON.stringify(c));
}

export function applyShellCustomization(c: Customization): void {
  if (typeof document === "undefined") return;
  const root = document.documentElement;
  root.setAttribute("data-corvel-theme", c.themeId);
  root.setAttribute("data-corvel-background", c.backgroundId);
  root.style.setProperty("--font-mono", getFontPreset(c.fontId).stack);
}

// The look the page really draws for a theme under an appearance: only the default theme has
// a light form; the other three are dark under either appearance.
export function drawnLook(themeId: string, appearance: "dark" | "light"): "dark" | "light" {
  const known = PALETTE_OF_THEME[themeId] ? themeId : "obsidian-grove";
  return known === "obsidian-grove" && appearance === "light" ? "light" : "dark";
}

// `appearance`: the page's appearance; under "light" the default theme's terminal takes the
// light palette, as the rest of the page does, instead of staying dark.
export function buildTerminalTheme(c: Customization, appearance: "dark" | "light" = "dark"): TerminalTheme {
  const themeId = PALETTE_OF_THEME[c.themeId] ? c.themeId : "obsidian-grove";
  const light = drawnLook(themeId, appearance) === "light";
  const t = cloneTheme(light ? LIGHT_THEME_NAME : PALETTE_OF_THEME[themeId]);
  const bgIndex = BACKGROUND_PRESETS.findIndex((b) => b.id === c.backgroundId);
  const bg = light ? t.background : (TERMINAL_BACKGROUNDS[themeId]?.[bgIndex] ?? t.background);
  t.background = bg;
  t.cursorAccent = bg;
  const size = clampFontSize(c.fontSize);
  t.font = { ...t.font, family: getFontPreset(c.fontId).stack, size, lineHeight: size <= 12 ? 1.38 : 1.35 };
  return t;
}
