// The terminal colour themes every terminal view draws with.

export interface TerminalFont {
  family: string;
  size: number;
  lineHeight: number;
  weight: number;
  letterSpacing: number;
}

export interface TerminalTheme {
  name: string;
  background: string;
  foreground: string;
  cursor: string;
  cursorAccent: string;
  selectionBackground: string;
  selectionForeground: string;
  // black, red, green, yellow, blue, magenta, cyan, white, then their bright forms
  ansi: string[];
  font: TerminalFont;
}

export const BUILTIN_FONT: TerminalFont = {
  family: "JetBrains Mono, SF Mono, Menlo, monospace",
  size: 13,
  lineHeight: 1.35,
  weight: 400,
  letterSpacing: 0,
};

const theme = (
  name: string,
  [background, foreground, cursor, selectionBackground, selectionForeground]: string[],
  ansi: string,
): TerminalTheme => ({
  name,
  background,
  foreground,
  cursor,
  cursorAccent: background,
  selectionBackground,
  selectionForeground,
  ansi: ansi.trim().split(/\s+/),
  font: { ...BUILTIN_FONT },
});

export const DARK_THEME_NAME = "tarvohq-substrate";
export const LIGHT_THEME_NAME = "tarvohq-light";

export const TERMINAL_THEMES: Record<string, TerminalTheme> = {
  [DARK_THEME_NAME]: theme(
    DARK_THEME_NAME,
    ["#0c0d0f", "#f4f3f1", "#2dd4bf", "rgba(45, 212, 191, 0.28)", "#f4f3f1"],
    `#16181c #f87171 #4ade80 #fbbf24 #60a5fa #c084fc #2dd4bf #d6d3ce
     #3a3e45 #fca5a5 #86efac #fcd34d #93c5fd #d8b4fe #5eead4 #f4f3f1`,
  ),
  [LIGHT_THEME_NAME]: theme(
    LIGHT_THEME_NAME,
    ["#fbfaf8", "#16181c", "#0e8c84", "rgba(14, 140, 132, 0.26)", "#16181c"],
    `#16181c #dc2626 #15803d #b45309 #2563eb #7c3aed #0e8c84 #5a5e66
     #3a3e45 #ef4444 #16a34a #d97706 #3b82f6 #8b5cf6 #0d9488 #2c2f36`,
  ),
  "carbon-orbit": theme(
    "carbon-orbit",
    ["#07090d", "#edf2f7", "#7cc7ff", "#22384a", "#f5fbff"],
    `#0c1117 #ff6b7a #8bd49c #e6c36a #7cc7ff #c7a2ff #6be1da #dce4ec
     #34404d #ff8792 #a5edb4 #f0d98a #9ed6ff #d8bcff #8bf0eb #f7fbff`,
  ),
  "graphite-amber": theme(
    "graphite-amber",
    ["#0b0b0a", "#f0eee8", "#e6b15a", "#45351f", "#fff8e9"],
    `#10100f #f26d65 #9fca8b #e6b15a #86a6c7 #c49bd4 #76c7bd #dedad0
     #3e3b34 #ff8279 #b8dfa4 #f1cb79 #a6c1dc #d8b3e4 #90ded5 #fffaf0`,
  ),
  "midnight-cyan": theme(
    "midnight-cyan",
    ["#060910", "#e8f1f7", "#67e8f9", "#173949", "#f3fbff"],
    `#09101a #ff6f91 #7ee6a6 #d8c36f #6fb7ff #bca5ff #67e8f9 #dce8ef
     #293a4a #ff8aa2 #9bf2bd #ead88f #91caff #cfbfff #8cf2ff #f4fbff`,
  ),
};

export const cloneTheme = (name: string): TerminalTheme => {
  const t = TERMINAL_THEMES[name] ?? TERMINAL_THEMES[DARK_THEME_NAME];
  return { ...t, ansi: [...t.ansi], font: { ...t.font } };
};
