import { Terminal } from "@xterm/xterm";
import { describe, expect, it } from "vitest";
import { cellWidth, gridWidths, GRID_UNICODE_VERSION } from "./cellWidths";

describe("cell widths", () => {
  // The grid's widths (utf8proc, with the core's rules) for the characters a person meets.
  it.each<[string, number, number]>([
    ["ASCII", 0x41, 1],
    ["a control below U+00A0", 0x07, 1],
    ["no-break space", 0xa0, 1],
    ["é", 0xe9, 1],
    ["a combining acute", 0x301, 0],
    ["CJK 中", 0x4e2d, 2],
    ["fullwidth Ａ", 0xff21, 2],
    ["rocket 🚀", 0x1f680, 2],
    ["grinning face 😀", 0x1f600, 2],
    ["variation selector 16", 0xfe0f, 0],
    ["zero-width joiner", 0x200d, 0],
    ["a box-drawing line", 0x2500, 1],
    ["a CJK ideograph of plane 2", 0x20000, 2],
  ])("%s", (_name, cp, width) => {
    expect(cellWidth(cp)).toBe(width);
    // asked twice: the memo gives the same answer
    expect(cellWidth(cp)).toBe(width);
  });

  it("puts the bar after three rockets at column 7 in a real emulator", async () => {
    const term = new Terminal({ allowProposedApi: true, cols: 40, rows: 2 });
    term.unicode.register(gridWidths);
    term.unicode.activeVersion = GRID_UNICODE_VERSION;
    await new Promise<void>((resolve) => term.write("|🚀🚀🚀|", resolve));
    expect(term.buffer.active.cursorX).toBe(8);
    const line = term.buffer.active.getLine(0)!;
    expect(line.getCell(7)!.getChars()).toBe("|");
    expect(line.getCell(1)!.getWidth()).toBe(2);
    term.dispose();
  });
});
