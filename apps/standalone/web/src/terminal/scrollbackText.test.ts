import { describe, expect, it } from "vitest";
import { MARKER_LINE, PREVIOUS_SESSION_MARKER as M, RESTORED_TEXT_LIMIT, restoredScrollbackText, stripPreviousSession } from "./scrollbackText";

describe("stripPreviousSession", () => {
  it.each([
    ["no marker", "ls\r\nfile\r\n", "ls\r\nfile\r\n"],
    ["after the marker line", `old\r\n\x1b[2m${M}\x1b[0m\r\nnew\r\n`, "new\r\n"],
    ["after the last of several markers", `a\n${M}\nb\n${M}\x1b[0m\r\nc`, "c"],
    ["one leading carriage return only", `${M}\n\r\rx`, "\rx"],
    ["nothing after the marker", `old\r\n${M}\x1b[0m\r\n`, ""],
    ["a marker without a line break", `old ${M}`, ""],
  ])("%s", (_name, text, kept) => {
    expect(stripPreviousSession(text)).toBe(kept);
  });

  it("a restored text saved again keeps only what followed it", () => {
    expect(stripPreviousSession(restoredScrollbackText("earlier\r\n") + "$ ls\r\n")).toBe("$ ls\r\n");
  });
});

describe("restoredScrollbackText", () => {
  it("ends with the dim marker on its own line", () => {
    expect(restoredScrollbackText("x")).toBe(`x\r\n\x1b[2m${M}\x1b[0m\r\n`);
  });

  it("keeps the last units and drops half a surrogate pair left at the cut", () => {
    const emoji = "\u{1F600}"; // two units
    const body = "a".repeat(RESTORED_TEXT_LIMIT - 1);
    // The cut falls between the emoji's two units.
    const cut = restoredScrollbackText("zz" + emoji + body).slice(0, -MARKER_LINE.length);
    expect(cut).toBe(body);
    // A pair that fits whole stays whole.
    const whole = restoredScrollbackText("zz" + emoji + body.slice(1)).slice(0, -MARKER_LINE.length);
    expect(whole).toBe(emoji + body.slice(1));
    expect(restoredScrollbackText("b".repeat(RESTORED_TEXT_LIMIT + 5)).length).toBe(RESTORED_TEXT_LIMIT + MARKER_LINE.length);
  });
});
