import { describe, expect, it } from "vitest";
import { displayCwd, snapshotText } from "./paneText";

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
