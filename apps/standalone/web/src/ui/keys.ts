// The page's own shortcuts. On a Mac they take Command; elsewhere plain Ctrl keys belong to
// the shell, so the page's keys take Ctrl+Shift (font zoom keeps plain Ctrl).

export const isMacPlatform = (platform: string): boolean => /mac|iphone|ipad|ipod/i.test(platform);

export function currentPlatformIsMac(): boolean {
  if (typeof navigator === "undefined") return false;
  return isMacPlatform(navigator.platform ?? "");
}

export interface KeyLike {
  key: string;
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

// The app modifier as pressed: Command alone on a Mac, Ctrl+Shift elsewhere; Alt cancels.
export function hasAppModifier(e: KeyLike, mac: boolean): boolean {
  if (e.altKey) return false;
  return mac ? e.metaKey && !e.ctrlKey && !e.shiftKey : e.ctrlKey && e.shiftKey && !e.metaKey;
}

// Tab N (1-9): matched by the physical key, since Shift turns "1" into "!".
export function tabShortcutIndex(e: KeyLike, mac: boolean): number | null {
  if (!hasAppModifier(e, mac)) return null;
  const m = /^Digit([1-9])$/.exec(e.code);
  return m ? Number(m[1]) - 1 : null;
}

// The palette toggle: Cmd+K, or Ctrl+Shift+K.
export function isPaletteShortcut(e: KeyLike, mac: boolean): boolean {
  return hasAppModifier(e, mac) && e.code === "KeyK";
}

// The Linux copy key, Ctrl+Shift+C (a Mac copies with Cmd+C through its Edit menu): it
// copies the pane's selection, and never reaches the shell as ^C.
export function isCopyShortcut(e: KeyLike, mac: boolean): boolean {
  return !mac && hasAppModifier(e, mac) && e.code === "KeyC";
}

// The jump between command markers: Cmd+Up/Down, or Ctrl+Shift+Up/Down.
export function markerJumpDirection(e: KeyLike, mac: boolean): "up" | "down" | null {
  if (!hasAppModifier(e, mac)) return null;
  return e.key === "ArrowUp" ? "up" : e.key === "ArrowDown" ? "down" : null;
}

// The native menu's own keys on Linux (its items' Cmd keys as Ctrl+Shift, zoom with plain
// Ctrl). The window hands them to the page in turn with the keys typed before them and acts
// on them once the page has left them alone, so nothing in the page (the emulator, the code
// editor) may take them.
const MENU_KEY_CODES = new Set(["KeyT", "Backslash", "KeyD", "KeyW", "KeyQ", "KeyR", "Comma"]);
export function isMenuKey(e: KeyLike, mac: boolean): boolean {
  if (mac || e.metaKey || e.altKey || !e.ctrlKey) return false;
  if (e.shiftKey) return MENU_KEY_CODES.has(e.code);
  return e.code === "Equal" || e.code === "Minus";
}

// A key combination as the user reads it: "⌘⇧D" on a Mac, "Ctrl+Shift+D" elsewhere.
export function shortcutLabel(key: string, mac: boolean, opts: { shift?: boolean; plainCtrl?: boolean } = {}): string {
  if (mac) return `⌘${opts.shift ? "⇧" : ""}${key}`;
  return opts.plainCtrl ? `Ctrl+${key}` : `Ctrl+Shift+${key}`;
}

export interface ShortcutHint {
  keys: string;
  label: string;
}

// The editor's save: Cmd+S on a Mac. Elsewhere Ctrl+Shift+S anywhere in the window, since a
// terminal's plain Ctrl+S is the shell's (it stops the output); plain Ctrl+S only inside the
// code editor, which has no shell to take it from.
export function isSaveShortcut(e: KeyLike, mac: boolean, inEditor: boolean): boolean {
  if (e.code !== "KeyS" && e.key.toLowerCase() !== "s") return false;
  if (hasAppModifier(e, mac)) return true;
  return !mac && inEditor && e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey;
}

export function appShortcuts(
  mac: boolean,
): Record<"newTab" | "palette" | "splitRight" | "splitDown" | "jump" | "closePane" | "switchTab" | "save", string> {
  const k = (key: string, shift = false) => shortcutLabel(key, mac, { shift });
  return {
    newTab: k("T"),
    palette: k("K"),
    splitRight: k("\\"),
    splitDown: k("D", true),
    jump: mac ? "⌘↑ / ⌘↓" : "Ctrl+Shift+↑ / ↓",
    closePane: k("W"),
    switchTab: mac ? "⌘1–⌘9" : "Ctrl+Shift+1–9",
    save: k("S"),
  };
}

// A page chord as the toolbar and the action table write it: "Cmd+Shift+D" on a Mac,
// "Ctrl+Shift+D" elsewhere; plainCtrl keeps plain Ctrl (font zoom).
export function appChord(key: string, mac: boolean, opts: { shift?: boolean; plainCtrl?: boolean } = {}): string {
  if (mac) return `Cmd+${opts.shift ? "Shift+" : ""}${key}`;
  return opts.plainCtrl ? `Ctrl+${key}` : `Ctrl+Shift+${key}`;
}

// The physical key of a chord's last part: letters and digits by their place, since Shift
// changes event.key ("1" becomes "!").
const CHORD_CODES: Record<string, string> = { "\\": "Backslash", ",": "Comma", "=": "Equal", "-": "Minus", Up: "ArrowUp", Down: "ArrowDown" };
function chordCode(key: string): string | null {
  if (/^[A-Z]$/.test(key)) return `Key${key}`;
  if (/^[0-9]$/.test(key)) return `Digit${key}`;
  return CHORD_CODES[key] ?? null;
}

// Whether a key event is the chord: exactly its modifiers (Alt always cancels) and its key.
export function chordMatches(chord: string, e: KeyLike): boolean {
  const at = chord.lastIndexOf("+");
  const key = chord.slice(at + 1);
  const mods = new Set(at < 0 ? [] : chord.slice(0, at).split("+"));
  if (e.altKey || mods.has("Alt")) return false;
  if (e.metaKey !== mods.has("Cmd") || e.ctrlKey !== mods.has("Ctrl") || e.shiftKey !== mods.has("Shift")) return false;
  const code = chordCode(key);
  return code !== null && e.code === code;
}
