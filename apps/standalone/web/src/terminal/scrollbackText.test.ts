import { describe, expect, it } from "vitest";
import {
  cutRestoredText,
  displayCwd,
  PREVIOUS_SESSION_LINE,
  RESTORED_MAX_UNITS,
  snapshotText,
  stripPreviousSession,
} from "./scrollbackText";

describe("stripPreviousSession", () => {
  it.each([
    ["no marker stays", "a\r\nb", "a\r\nb"],
    ["keeps what follows the last marker's line", `old${PREVIOUS_SESSION_LINE}mid${PREVIOUS_SESSION_LINE}new\r\nline`, "new\r\nline"],
    ["drops one leading carriage return", `x\x1b[2m─── previous session ───\x1b[0m\n\r\rtail`, "\rtail"],
    ["nothing after the marker", "x ─── previous session ───", ""],
  ])("%s", (_, text, expected) => expect(stripPreviousSession(text)).toBe(expected));
});

describe("cutRestoredText", () => {
  it("keeps the last code units and drops a low surrogate orphaned by the cut", () => {
    const emoji = "😀"; // two units
    const text = "a" + emoji + "b".repeat(RESTORED_MAX_UNITS - 1);
    const cut = cutRestoredText(text);
    expect(cut).toBe("b".repeat(RESTORED_MAX_UNITS - 1));
    const whole = emoji + "b".repeat(RESTORED_MAX_UNITS - 2);
    expect(cutRestoredText("zz" + whole)).toBe(whole);
    expect(cutRestoredText("short")).toBe("short");
  });
});

describe("pane text", () => {
  it("draws a snapshot without wide continuations and trailing blank rows", () => {
    const cell = (ch: string, attrs = 0) => ({ ch, attrs });
    const text = snapshotText({
      scrollback_appended: [[cell("$"), cell(" "), cell("l"), cell("s")]],
      rows: [
        { row: 2, cells: [cell(" "), cell(" ")] },
        { row: 1, cells: [cell("b")] },
        { row: 0, cells: [cell("界"), cell("", 512), cell(""), cell("x"), cell(" ")] },
      ],
    });
    expect(text).toBe("$ ls\r\n界 x\r\nb");
  });

  it.each([
    ["/Users/me/src/app/", "~/src/app"],
    ["/Users/me", "~"],
    ["/opt/x/", "/opt/x"],
    ["/home/me/work", "~/work"],
    ["", "~"],
    ["/", "~"],
  ])("shows %s as %s", (cwd, shown) => expect(displayCwd(cwd)).toBe(shown));
});
