// Text a pane draws from records: the snapshot repaint and the header's folder.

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
