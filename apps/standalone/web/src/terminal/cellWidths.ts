// The emulator's character widths, taken from the same table as the screen grid's (see
// cellWidthTable.ts): an emoji is two cells in the pane as it is in the grid and to the shell,
// where the emulator's own Unicode 6 widths made it one and drew the cursor off its place.
import type { IUnicodeVersionProvider } from "@xterm/xterm";
import { DOUBLE_WIDTH, UNICODE_VERSION, ZERO_WIDTH } from "./cellWidthTable";

function inRanges(ranges: readonly number[], cp: number): boolean {
  let lo = 0;
  let hi = ranges.length / 2 - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (cp < ranges[mid * 2]) hi = mid - 1;
    else if (cp > ranges[mid * 2 + 1]) lo = mid + 1;
    else return true;
  }
  return false;
}

// Below U+0100 and in the common scripts a lookup is one compare: a per-code-point memo of
// the Basic Multilingual Plane keeps the binary search off the hot path of plain output.
const bmp = new Uint8Array(0x10000);
const MEMO_EMPTY = 0;

export function cellWidth(cp: number): 0 | 1 | 2 {
  if (cp < 0xa0) return 1;
  if (cp < 0x10000) {
    const m = bmp[cp];
    if (m !== MEMO_EMPTY) return (m - 1) as 0 | 1 | 2;
  }
  const w: 0 | 1 | 2 = inRanges(DOUBLE_WIDTH, cp) ? 2 : inRanges(ZERO_WIDTH, cp) ? 0 : 1;
  if (cp < 0x10000) bmp[cp] = w + 1;
  return w;
}

// The packing of the emulator's character properties: width in bits 1-2, "joins the
// preceding character" in bit 0 (state bits above are unused here).
const property = (width: number, join: boolean): number => ((width & 3) << 1) | (join ? 1 : 0);
const widthOf = (value: number): number => (value >> 1) & 3;

export const GRID_UNICODE_VERSION = `corvel-grid-${UNICODE_VERSION}`;

export const gridWidths: IUnicodeVersionProvider = {
  version: GRID_UNICODE_VERSION,
  wcwidth: cellWidth,
  // A zero-width character after a visible one joins it and keeps its width, as in the grid.
  charProperties(cp: number, preceding: number): number {
    let width: number = cellWidth(cp);
    let join = width === 0 && preceding !== 0;
    if (join) {
      const before = widthOf(preceding);
      if (before === 0) join = false;
      else if (before > width) width = before;
    }
    return property(width, join);
  },
};
