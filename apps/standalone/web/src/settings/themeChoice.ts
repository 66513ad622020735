// The colour-scheme choice: a word, or a custom terminal theme. A custom choice keeps the
// appearance word the user picked, so the page's light or dark look survives a restart even
// though the terminal theme is rebuilt from the customization at every start.
import { readStored, writeStored } from "./storage";
import { DARK_THEME_NAME, LIGHT_THEME_NAME, TERMINAL_THEMES, type TerminalTheme } from "./themes";

export type AppearanceWord = "dark" | "light" | "system";
export type ThemeMode = AppearanceWord | "custom";

export interface ThemeChoice {
  mode: ThemeMode;
  custom?: TerminalTheme;
  appearance?: AppearanceWord;
}

export const THEME_KEY = "corvel:theme";
const WORDS: readonly string[] = ["dark", "light", "system"];
const isWord = (v: unknown): v is AppearanceWord => typeof v === "string" && WORDS.includes(v);

export function parseThemeChoice(text: string | null): ThemeChoice | null {
  if (text === null) return null;
  if (isWord(text.trim())) return { mode: text.trim() as AppearanceWord };
  try {
    const raw = JSON.parse(text) as unknown;
    if (isWord(raw)) return { mode: raw };
    if (!raw || typeof raw !== "object") return null;
    const r = raw as Record<string, unknown>;
    if (isWord(r.mode)) return { mode: r.mode };
    if (r.mode !== "custom") return null;
    const choice: ThemeChoice = { mode: "custom" };
    if (r.custom && typeof r.custom === "object") choice.custom = r.custom as TerminalTheme;
    if (isWord(r.appearance)) choice.appearance = r.appearance;
    return choice;
  } catch {
    return null;
  }
}

export const readThemeChoice = (): ThemeChoice | null => parseThemeChoice(readStored(THEME_KEY));
export const writeThemeChoice = (choice: ThemeChoice): void => writeStored(THEME_KEY, JSON.stringify(choice));

export function choiceFromDefault(defaultChoice?: string | TerminalTheme): ThemeChoice {
  if (defaultChoice === undefined) return { mode: "system" };
  if (isWord(defaultChoice)) return { mode: defaultChoice };
  if (typeof defaultChoice === "object") return { mode: "custom", custom: defaultChoice };
  return { mode: "custom", custom: TERMINAL_THEMES[defaultChoice] };
}

// The appearance word the choice stands for: the mode itself, or the one kept with a custom theme.
export const appearanceWord = (choice: ThemeChoice | null): AppearanceWord =>
  !choice ? "system" : choice.mode === "custom" ? (choice.appearance ?? "system") : choice.mode;

export function themeOfChoice(choice: ThemeChoice, prefersDark: boolean): TerminalTheme {
  if (choice.mode === "custom" && choice.custom) return choice.custom;
  if (choice.mode === "dark") return TERMINAL_THEMES[DARK_THEME_NAME];
  if (choice.mode === "light") return TERMINAL_THEMES[LIGHT_THEME_NAME];
  return TERMINAL_THEMES[prefersDark ? DARK_THEME_NAME : LIGHT_THEME_NAME];
}

export function appearanceOf(choice: ThemeChoice, theme: TerminalTheme, prefersDark: boolean): "dark" | "light" {
  const word = appearanceWord(choice);
  if (choice.mode === "custom" && word !== "system") return word;
  if (theme.name === DARK_THEME_NAME) return "dark";
  if (theme.name === LIGHT_THEME_NAME) return "light";
  return prefersDark ? "dark" : "light";
}

// What setTheme makes of its argument, given the current choice.
export function nextChoice(current: ThemeChoice, next: AppearanceWord | TerminalTheme): ThemeChoice {
  if (typeof next === "string") return { mode: next };
  const appearance = appearanceWord(current);
  return appearance === "system" ? { mode: "custom", custom: next } : { mode: "custom", custom: next, appearance };
}

export const sameChoice = (a: ThemeChoice, b: ThemeChoice): boolean =>
  a.mode === b.mode && a.custom === b.custom && a.appearance === b.appearance;
