import { describe, expect, it } from "vitest";
import { scrollToReveal, TAB_GAP, TAB_MAX_WIDTH, TAB_MIN_WIDTH, tabWidth } from "./tabStripLayout";

describe("the tab strip's layout", () => {
  // The room of a 1200 px and a 700 px window once the sidebar and "New tab" are taken.
  it.each<[number, number]>([
    [1, 900],
    [2, 900],
    [10, 900],
    [14, 900],
    [30, 900],
    [10, 420],
    [1, 60],
  ])("%i tabs in %i px", (count, room) => {
    const w = tabWidth(count, room);
    expect(w).toBeGreaterThanOrEqual(TAB_MIN_WIDTH);
    expect(w).toBeLessThanOrEqual(TAB_MAX_WIDTH);
    // Tabs shrink before anything scrolls: while they fit at the narrowest width, they fit.
    if (count * TAB_MIN_WIDTH + (count - 1) * TAB_GAP <= room) expect(count * w + (count - 1) * TAB_GAP).toBeLessThanOrEqual(room);
  });

  it("keeps the widest width while there is room", () => expect(tabWidth(3, 900)).toBe(TAB_MAX_WIDTH));

  it.each<[string, number, number, number]>([
    ["a tab in view stays put", 100, 0, 0],
    ["a tab past the right edge is brought in at the right", 900, 0, 900 + 90 - 400],
    ["a tab left of the view is brought in at the left", 50, 300, 50],
  ])("%s", (_what, left, scrollLeft, expected) => expect(scrollToReveal(left, 90, scrollLeft, 400)).toBe(expected));
});
