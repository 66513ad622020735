import { describe, expect, it } from "vitest";
import {
  closeInLayout,
  leafIds,
  normalizeLayout,
  splitInLayout,
  titleFromCwd,
  toggleZoomInLayout,
} from "./paneTree";
import type { PaneLayout, PaneLeaf, SpawnOpts } from "./types";

const opts = (cwd: string): SpawnOpts => ({ cwd, rows: 40, cols: 120, env: [], transcript_dir: `${cwd}/.corvel/transcripts` });
const leaf = (id: string): PaneLeaf => ({ kind: "leaf", id, opts: opts(`/w/${id}`) });
const one = (id: string): PaneLayout => ({ tree: leaf(id), activePaneId: id, zoomedPaneId: null });

describe("pane tree operations", () => {
  it("splitting the only pane twice in one direction nests the second split in the first's right half", () => {
    let l = splitInLayout(one("p1"), "p1", "h", leaf("p2"), "s1");
    l = splitInLayout(l, "p2", "h", leaf("p3"), "s2");
    expect(leafIds(l.tree)).toEqual(["p1", "p2", "p3"]);
    expect(l.activePaneId).toBe("p3");
    expect(l.tree).toMatchObject({ kind: "split", id: "s1", a: { id: "p1" }, b: { kind: "split", id: "s2", dir: "h" } });
  });

  it("keeps untouched subtrees as the same objects and returns the input when nothing changes", () => {
    let l = splitInLayout(one("p1"), "p1", "v", leaf("p2"), "s1");
    l = splitInLayout(l, "p2", "h", leaf("p3"), "s2");
    const left = (l.tree as { a: unknown }).a;
    const split = splitInLayout(l, "p3", "v", leaf("p4"), "s3");
    expect((split.tree as { a: unknown }).a).toBe(left);
    expect(splitInLayout(l, "nope", "h", leaf("p9"), "s9")).toBe(l);
    expect(closeInLayout(l, "nope")).toBe(l);
    const closed = closeInLayout(l, "p3")!;
    expect((closed.tree as { a: unknown }).a).toBe(left);
  });

  it("closing the active pane collapses its split and activates the first leaf; the last pane leaves nothing", () => {
    const l = splitInLayout(one("p1"), "p1", "h", leaf("p2"), "s1");
    const closed = closeInLayout(l, "p2")!;
    expect(closed.tree).toBe((l.tree as { a: unknown }).a);
    expect(closed.activePaneId).toBe("p1");
    expect(closeInLayout(closed, "p1")).toBeNull();
  });

  it("closing the zoomed pane ends the zoom; zooming another pane moves it; zooming it again ends it", () => {
    let l = splitInLayout(one("p1"), "p1", "h", leaf("p2"), "s1");
    l = toggleZoomInLayout(l, "p1");
    expect(l).toMatchObject({ zoomedPaneId: "p1", activePaneId: "p1" });
    l = toggleZoomInLayout(l, "p2");
    expect(l).toMatchObject({ zoomedPaneId: "p2", activePaneId: "p2" });
    expect(closeInLayout(l, "p2")).toMatchObject({ zoomedPaneId: null, activePaneId: "p1" });
    expect(toggleZoomInLayout(l, "p2").zoomedPaneId).toBeNull();
  });

  it("normal form repairs dangling ids and keeps a normal layout as the same object", () => {
    const l = splitInLayout(one("p1"), "p1", "h", leaf("p2"), "s1");
    expect(normalizeLayout(l)).toBe(l);
    expect(normalizeLayout({ ...l, activePaneId: "gone", zoomedPaneId: "gone" })).toEqual({
      tree: l.tree,
      activePaneId: "p1",
      zoomedPaneId: null,
    });
    // A split id is no leaf.
    expect(normalizeLayout({ ...l, activePaneId: "s1" }).activePaneId).toBe("p1");
  });

  it.each([
    ["/home/me/src/app/", "app"],
    ["C:\\work\\tool", "tool"],
    ["/", "/"],
    ["", "shell"],
  ])("titles a tab at %j as %j", (cwd, title) => {
    expect(titleFromCwd(cwd)).toBe(title);
  });
});
