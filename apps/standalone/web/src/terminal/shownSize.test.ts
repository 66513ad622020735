import { describe, expect, it } from "vitest";
import { cellsIn, shownBox, type SplitDir } from "./shownSize";

describe("the size a pane of a tab not shown will be shown at", () => {
  const area = { width: 1201, height: 801 };
  const handle = { width: 1, height: 1 };
  it.each<[string, SplitDir[], { width: number; height: number }]>([
    ["the only pane", [], { width: 1201, height: 801 }],
    ["a half side by side", ["h"], { width: 600, height: 801 }],
    ["a half one above the other", ["v"], { width: 1201, height: 400 }],
    ["a quarter: right half, then its lower half", ["h", "v"], { width: 600, height: 400 }],
    ["an eighth across", ["h", "h", "h"], { width: 149.25, height: 801 }],
  ])("%s", (_, splits, box) => {
    const got = shownBox(area, splits, handle);
    expect(got.width).toBeCloseTo(box.width, 6);
    expect(got.height).toBeCloseTo(box.height, 6);
  });

  // The frame: 2 px of border, 28 px of insets and a 14 px scroll bar across; 31 px of header
  // and 18 px of insets and border down.
  const frame = { width: 44, height: 49 };
  const cell = { width: 7.8, height: 17 };
  it("counts whole cells in what the frame leaves, as the fit does", () => {
    expect(cellsIn({ width: 1201, height: 801 }, frame, cell)).toEqual({ cols: 148, rows: 44 });
    expect(cellsIn({ width: 600, height: 400 }, frame, cell)).toEqual({ cols: 71, rows: 20 });
    // A box that leaves room for less than a cell still gets the emulator's least size.
    expect(cellsIn({ width: 45, height: 50 }, frame, cell)).toEqual({ cols: 2, rows: 1 });
  });

  it.each([
    ["no cell measured", { width: 1201, height: 801 }, frame, { width: 0, height: 17 }],
    ["a box with nothing laid out", { width: 0, height: 0 }, frame, cell],
    ["a box the frame fills", { width: 40, height: 801 }, frame, cell],
    ["a frame not measured", { width: 1201, height: 801 }, { width: NaN, height: 49 }, cell],
  ])("gives no size for %s", (_, box, f, c) => {
    expect(cellsIn(box, f, c)).toBeNull();
  });
});
