import { describe, expect, it } from "vitest";
import { initialSessionState, reduceSessionState } from "./reducer";
import type { CommandBlock, SessionEvent } from "./types";

const block = (id: string, ended: number | null = null): CommandBlock => ({ id, cwd: "/w", ended_at_ms: ended, exit_code: null });

describe("reduceSessionState", () => {
  it("appends an unknown finished block, ignores a second start, replaces in place", () => {
    let s = initialSessionState();
    s = reduceSessionState(s, { type: "block_finished", block: block("a", 5) });
    s = reduceSessionState(s, { type: "block_started", block: block("b") });
    const before = s;
    expect(reduceSessionState(s, { type: "block_started", block: block("b", 9) })).toBe(before);
    s = reduceSessionState(s, { type: "block_finished", block: block("b", 7) });
    expect(s.blocks).toEqual([block("a", 5), block("b", 7)]);
  });

  it("keeps the last 200 blocks", () => {
    let s = initialSessionState();
    for (let i = 0; i < 201; i++) s = reduceSessionState(s, { type: "block_started", block: block(`b${i}`) });
    expect(s.blocks).toHaveLength(200);
    expect(s.blocks[0].id).toBe("b1");
  });

  it.each<[SessionEvent, Partial<ReturnType<typeof initialSessionState>>]>([
    [{ type: "title_changed", title: "vim" }, { title: "vim" }],
    [{ type: "exited", code: null }, { exited: { code: null } }],
    [
      { type: "grid_diff", diff: { seq: 1, rows: [], scrollback_appended: [], size: [2, 2], title: "t", snapshot: false } },
      { title: "t" },
    ],
  ])("%j", (event, expected) => {
    expect(reduceSessionState(initialSessionState(), event)).toMatchObject(expected);
  });

  it("leaves the state as it is for the bell", () => {
    const s = initialSessionState();
    expect(reduceSessionState(s, { type: "bell" })).toBe(s);
  });
});
