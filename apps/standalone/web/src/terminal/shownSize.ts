// The size a pane will be shown at, for a pane that has no layout of its own yet (its tab is
// not the one shown). Every tab fills the same terminal area and every split halves the room
// beside its handle, so the pane's box follows from the area and the splits on its way down;
// the room its cells take is that box less what every pane spends on its frame, header and
// scroll bar, which a pane on screen shows.
import type { TermSize } from "./registry";

export interface Box {
  width: number;
  height: number;
}

// "h" puts the two halves side by side, "v" one above the other (the pane tree's split
// directions), outermost first.
export type SplitDir = "h" | "v";

// `handle`: the width of a handle between halves side by side, the height of one between
// halves one above the other.
export function shownBox(area: Box, splits: readonly SplitDir[], handle: Box): Box {
  let { width, height } = area;
  for (const dir of splits) {
    if (dir === "h") width = (width - handle.width) / 2;
    else height = (height - handle.height) / 2;
  }
  return { width, height };
}

// The emulator's rows and columns in `box`, as its fit counts them: whole cells only, at
// least two columns and one row; null when the measures are not real (nothing laid out, no
// cell measured), so the caller keeps the size it has rather than a made-up one.
export function cellsIn(box: Box, frame: Box, cell: Box): TermSize | null {
  const real = (n: number) => Number.isFinite(n) && n > 0;
  if (!real(cell.width) || !real(cell.height) || !real(box.width) || !real(box.height)) return null;
  if (!Number.isFinite(frame.width) || !Number.isFinite(frame.height) || frame.width < 0 || frame.height < 0) return null;
  const width = box.width - frame.width;
  const height = box.height - frame.height;
  if (width <= 0 || height <= 0) return null;
  return { cols: Math.max(2, Math.floor(width / cell.width)), rows: Math.max(1, Math.floor(height / cell.height)) };
}
