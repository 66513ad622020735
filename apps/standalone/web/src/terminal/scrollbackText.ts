// Text forms of restored scrollback: what is written back into a fresh emulator, and what
// is kept of a saved buffer that already holds earlier restores.

export const PREVIOUS_SESSION_MARKER = "─── previous session ───";
export const PREVIOUS_SESSION_LINE = `\r\n\x1b[2m${PREVIOUS_SESSION_MARKER}\x1b[0m\r\n`;
export const RESTORED_MAX_UNITS = 262_144;

// The last RESTORED_MAX_UNITS code units; a low surrogate left without its pair by the cut
// would draw as a replacement glyph, so it goes too.
export function cutRestoredText(text: string): string {
  if (text.length <= RESTORED_MAX_UNITS) return text;
  const tail = text.slice(text.length - RESTORED_MAX_UNITS);
  const first = tail.charCodeAt(0);
  return first >= 0xdc00 && first <= 0xdfff ? tail.slice(1) : tail;
}

// A saved buffer that holds a marker keeps only what the last session drew after it.
export function stripPreviousSession(text: string): string {
  const at = text.lastIndexOf(PREVIOUS_SESSION_MARKER);
  if (at < 0) return text;
  const lineBreak = text.indexOf("\n", at + PREVIOUS_SESSION_MARKER.length);
  if (lineBreak < 0) return "";
  const rest = text.slice(lineBreak + 1);
  return rest.startsWith("\r") ? rest.slice(1) : rest;
}

// A row of a snapshot diff as text: wide-character continuation cells left out, trailing
// blanks trimmed.
const WIDE_CONT = 512;
export function rowText(cells: Array<{ ch: string; attrs: number }>): string {
  let s = "";
  for (const c of cells) if (!(c.attrs & WIDE_CONT)) s += c.ch === "" ? " " : c.ch;
  return s.replace(/\s+$/, "");
}

export function snapshotText(diff: {
  rows: Array<{ row: number; cells: Array<{ ch: string; attrs: number }> }>;
  scrollback_appended: Array<Array<{ ch: string; attrs: number }>>;
}): string {
  const lines = [...diff.scrollback_appended.map(rowText), ...[...diff.rows].sort((a, b) => a.row - b.row).map((r) => rowText(r.cells))];
  while (lines.length > 0 && lines[lines.length - 1].trim() === "") lines.pop();
  return lines.join("\r\n");
}

// The pane header's form of a spawn directory: a folder under a home folder ("/Users/<name>"
// on a Mac, "/home/<name>" here) starts with "~".
export function displayCwd(cwd: string): string {
  if (cwd === "") return "~";
  let s = cwd;
  const parts = cwd.split("/").filter((p) => p !== "");
  if ((cwd.startsWith("/Users/") || cwd.startsWith("/home/")) && parts.length >= 2) s = `~/${parts.slice(2).join("/")}`;
  s = s.replace(/[/\\]+$/, "");
  return s === "" ? "~" : s;
}
