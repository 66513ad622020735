import { describe, expect, it } from "vitest";
import { initialSessionState, reduceSessionState } from "./reducer";
import type { GridDiff, SessionEvent } from "./types";
import { rendersDifferently } from "./useTerminalSession";

const diff = (seq: number, extra: Partial<GridDiff> = {}): SessionEvent => ({
  type: "grid_diff",
  diff: { seq, rows: [], scrollback_appended: [], size: [2, 2], title: "zsh", snapshot: false, ...extra },
});

describe("rendersDifferently", () => {
  // The view starts from a state that already saw one diff with the title "zsh".
  const base = reduceSessionState(initialSessionState(), diff(1));

  it.each<[string, SessionEvent, boolean]>([
    ["a diff of output alone", diff(2), false],
    ["a diff with another title", diff(2, { title: "vim" }), true],
    ["a snapshot diff (the view repaints from it)", diff(2, { snapshot: true }), true],
    ["a started block", { type: "block_started", block: { id: "b", cwd: "/w", ended_at_ms: null, exit_code: null } }, true],
    ["the exit", { type: "exited", code: null }, true],
    ["a title event", { type: "title_changed", title: "top" }, true],
    ["the bell", { type: "bell" }, false],
  ])("%s: %s", (_name, event, expected) => {
    expect(rendersDifferently(base, reduceSessionState(base, event))).toBe(expected);
  });

  it("a burst of output diffs does not hide a block that came with them", () => {
    let s = base;
    for (let i = 2; i < 50; i++) s = reduceSessionState(s, diff(i));
    expect(rendersDifferently(base, s)).toBe(false);
    s = reduceSessionState(s, { type: "block_finished", block: { id: "b", cwd: "/w", ended_at_ms: 5, exit_code: 0 } });
    expect(rendersDifferently(base, s)).toBe(true);
    // what renders then carries the newest diff as well
    expect(s.latestDiff?.seq).toBe(49);
  });
});
