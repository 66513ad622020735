import { describe, expect, it } from "vitest";
import type { Tab } from "../layout/types";
import { buildSnapshot, isUsableSnapshot, loadSnapshot, parseSnapshot, type AppSnapshot } from "./snapshotRecord";

const opts = { cwd: "/w", rows: 40, cols: 120, env: [] as Array<[string, string]>, transcript_dir: "/w/.corvel/transcripts" };
const tab = (id: string, paneIds: string[] = [id]): Tab => ({
  id,
  workspaceId: "w1",
  sessionOpts: opts,
  title: id,
  layout: {
    tree:
      paneIds.length === 1
        ? { kind: "leaf", id: paneIds[0], opts }
        : { kind: "split", id: `s-${id}`, dir: "h", a: { kind: "leaf", id: paneIds[0], opts }, b: { kind: "leaf", id: paneIds[1], opts } },
    activePaneId: paneIds[0],
    zoomedPaneId: null,
  },
});
const snap = (savedAt: number, extra: Partial<AppSnapshot> = {}): AppSnapshot => ({
  workspaces: [{ id: "w1", path: "/w", name: "w", last_opened_at: 1 }],
  openIds: ["w1"],
  currentId: "w1",
  tabs: [tab("t1", ["p1", "p2"])],
  activeIdsByWorkspace: { w1: "t1" },
  version: 1,
  savedAt,
  paneMetaByPaneId: {},
  ...extra,
});

describe("reading a stored snapshot", () => {
  it.each([
    ["missing", null],
    ["not JSON", "{oops"],
    ["another version", JSON.stringify({ ...snap(1), version: 2 })],
    ["tabs that are no list", JSON.stringify({ ...snap(1), tabs: {} })],
  ])("ignores a text that is %s", (_what, text) => {
    expect(parseSnapshot(text)).toBeNull();
  });

  it("leaves out a damaged tab or workspace and keeps the rest", () => {
    const good = snap(1);
    const broken = {
      ...good,
      workspaces: [null, ...good.workspaces, { id: 7 }],
      openIds: ["w1", 3],
      tabs: [{ id: "t" }, { ...tab("x"), layout: { tree: { kind: "split", id: "s", dir: "h", a: { kind: "leaf", id: "p", opts }, b: null } } }, ...good.tabs],
    };
    expect(parseSnapshot(JSON.stringify(broken))).toEqual(good);
  });

  it("reads a written snapshot back as it was", () => {
    const s = snap(5);
    expect(parseSnapshot(JSON.stringify(s))).toEqual(s);
  });
});

describe("loadSnapshot", () => {
  it("picks the newest, the earlier candidate on a tie, and nothing from nothing", () => {
    const a = snap(10, { currentId: "a" });
    const b = snap(10, { currentId: "b" });
    const c = snap(3, { currentId: "c" });
    expect(loadSnapshot([null, a, b, c])?.currentId).toBe("a");
    expect(loadSnapshot([c, b])?.currentId).toBe("b");
    expect(loadSnapshot([null, null])).toBeNull();
  });

  it("takes session records from the newest candidate that has them, for the chosen panes only", () => {
    const light = snap(20);
    const oldFull = snap(5, { sessions: { p1: { x: 1 }, gone: 1 }, paneMemories: { p2: "m", gone: 2 } });
    const newerFull = snap(9, { sessions: { p2: { y: 2 } }, paneMemories: { gone: 3 } });
    const out = loadSnapshot([light, oldFull, newerFull])!;
    expect(out.savedAt).toBe(20);
    expect(out.sessions).toEqual({ p2: { y: 2 } });
    expect("paneMemories" in out).toBe(false);
    expect(loadSnapshot([light])!.sessions).toEqual({});
    expect(loadSnapshot([light, oldFull])!.paneMemories).toEqual({ p2: "m" });
  });
});

describe("building a snapshot", () => {
  it("writes the keys in their order and pane meta only for panes of some tab", () => {
    const src = { ...snap(0), paneMetaByPaneId: { p1: { lastKnownCwd: "/x" }, closed: { lastKnownCwd: "/y" } } };
    const full = buildSnapshot(src, 42, true);
    expect(Object.keys(full)).toEqual([
      "workspaces", "openIds", "currentId", "tabs", "activeIdsByWorkspace", "version", "savedAt", "sessions", "paneMemories", "paneMetaByPaneId",
    ]);
    expect(full).toMatchObject({ version: 1, savedAt: 42, sessions: {}, paneMemories: {}, paneMetaByPaneId: { p1: { lastKnownCwd: "/x" } } });
    expect(Object.keys(buildSnapshot(src, 42, false))).not.toContain("sessions");
  });

  it("is usable only when one of its workspaces is current or open", () => {
    expect(isUsableSnapshot(snap(1))).toBe(true);
    expect(isUsableSnapshot(snap(1, { currentId: null, openIds: [] }))).toBe(false);
    expect(isUsableSnapshot(snap(1, { currentId: "other", openIds: ["w1"] }))).toBe(true);
  });
});
