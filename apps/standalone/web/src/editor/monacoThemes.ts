// The editor's colour themes, one per terminal theme id, as plain data Monaco can define.

export interface EditorThemeData {
  base: "vs-dark";
  inherit: true;
  rules: Array<{ token: string; foreground: string; fontStyle?: string }>;
  colors: Record<string, string>;
}

interface Palette {
  comment: string;
  keyword: string;
  string: string;
  number: string;
  type: string;
  background: string;
  foreground: string;
  accent: string;
  selection: string;
}

const PALETTES: Record<string, Palette> = {
  "obsidian-grove": { comment: "7c8087", keyword: "2dd4bf", string: "fbbf24", number: "60a5fa", type: "5eead4", background: "#0c0d0f", foreground: "#f4f3f1", accent: "#2dd4bf", selection: "#2dd4bf3d" },
  "carbon-orbit": { comment: "687887", keyword: "7cc7ff", string: "8bd49c", number: "f0d98a", type: "6be1da", background: "#07090d", foreground: "#edf2f7", accent: "#7cc7ff", selection: "#22384a" },
  "graphite-amber": { comment: "787267", keyword: "e6b15a", string: "9fca8b", number: "86a6c7", type: "f1cb79", background: "#0b0b0a", foreground: "#f0eee8", accent: "#e6b15a", selection: "#45351f" },
  "midnight-cyan": { comment: "667c8f", keyword: "67e8f9", string: "7ee6a6", number: "ead88f", type: "91caff", background: "#060910", foreground: "#e8f1f7", accent: "#67e8f9", selection: "#173949" },
};

export const DEFAULT_EDITOR_THEME_ID = "obsidian-grove";

export const editorThemeName = (themeId: string): string => `corvel-${themeId}`;

/** The colour with alpha `alpha` (two hex digits): a colour that already carries one has it replaced. */
export function withAlpha(color: string, alpha: string): string {
  const m = /^#([0-9a-fA-F]{6})(?:[0-9a-fA-F]{2})?$/.exec(color);
  return m ? `#${m[1]}${alpha}` : color;
}

/** The theme of a terminal theme id; an unknown id gets the default theme's colours. */
export function buildEditorTheme(themeId: string): EditorThemeData {
  const p = PALETTES[themeId] ?? PALETTES[DEFAULT_EDITOR_THEME_ID];
  return {
    base: "vs-dark",
    inherit: true,
    rules: [
      { token: "comment", foreground: p.comment, fontStyle: "italic" },
      { token: "keyword", foreground: p.keyword },
      { token: "string", foreground: p.string },
      { token: "number", foreground: p.number },
      { token: "type", foreground: p.type },
    ],
    colors: {
      "editor.background": p.background,
      "editorGutter.background": p.background,
      "editor.foreground": p.foreground,
      "editorCursor.foreground": p.accent,
      "editorLineNumber.activeForeground": p.accent,
      focusBorder: p.accent,
      "editor.selectionBackground": p.selection,
      "editor.inactiveSelectionBackground": withAlpha(p.selection, "99"),
      "editorIndentGuide.activeBackground1": `${p.accent}66`,
      "editor.lineHighlightBackground": "#ffffff08",
      "editorLineNumber.foreground": "#6f786f",
      "editorIndentGuide.background1": "#ffffff12",
      "editorWidget.background": "#101514",
      "editorWidget.border": "#ffffff1f",
      "input.background": "#0b0f10",
      "input.border": "#ffffff1a",
      "scrollbarSlider.background": "#ffffff18",
      "scrollbarSlider.hoverBackground": "#ffffff24",
    },
  };
}
