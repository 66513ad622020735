import { beforeEach, describe, expect, it } from "vitest";
import { agentRunMeta, sessionExitMeta, type AgentRunFacts } from "./paneMetaRules";
import { usePaneMetaStore } from "./paneMetaStore";
import { useTabStore } from "./tabStore";
import type { SpawnOpts, Tab } from "./types";

const opts = (cwd: string): SpawnOpts => ({ cwd, rows: 40, cols: 120, env: [], transcript_dir: `${cwd}/.corvel/transcripts` });
const tab = (id: string, workspaceId: string | null = "w1", activePaneId = id): Tab => ({
  id,
  workspaceId,
  sessionOpts: opts(`/w/${id}`),
  title: id,
  layout: { tree: { kind: "leaf", id, opts: opts(`/w/${id}`) }, activePaneId, zoomedPaneId: null },
});
const ids = () => useTabStore.getState().tabs.map((t) => t.id);
const st = () => useTabStore.getState();

beforeEach(() => {
  useTabStore.setState({ tabs: [], activeId: null, activeIdsByWorkspace: {} });
  usePaneMetaStore.setState({ sessionIdsByPaneId: {}, paneMetaByPaneId: {} });
});

describe("useTabStore", () => {
  it("opens a tab whose single pane carries the tab's id, titled after its folder", () => {
    const id = st().open(opts("/home/me/proj"), undefined, "w1");
    const t = st().tabs[0];
    expect(t).toMatchObject({ id, workspaceId: "w1", title: "proj", layout: { activePaneId: id, zoomedPaneId: null } });
    expect(t.layout.tree).toEqual({ kind: "leaf", id, opts: opts("/home/me/proj") });
    expect(st().activeId).toBe(id);
    expect(st().activeIdsByWorkspace).toEqual({ w1: id });
    st().open(opts("/x"), "named");
    expect(st().tabs[1].title).toBe("named");
    expect(st().activeIdsByWorkspace.__workspace_none__).toBe(st().tabs[1].id);
  });

  it("restores layouts in normal form and takes the first non-empty active entry", () => {
    st().restore([tab("a", "w1", "gone"), tab("b", "w2")], { w1: null, w2: "b" });
    expect(st().tabs[0].layout.activePaneId).toBe("a");
    expect(st().activeId).toBe("b");
    st().restore([tab("a")], {});
    expect(st().activeId).toBe("a");
    st().restore([], {});
    expect(st().activeId).toBeNull();
  });

  it.each([
    // tabs of w1, the active one, the closed one -> workspace entry and activeId afterwards
    { active: "b", close: "b", entry: "c", activeId: "c" },
    { active: "c", close: "c", entry: "b", activeId: "b" },
    { active: "a", close: "b", entry: "a", activeId: "a" },
  ])("closing $close while $active is active leaves $entry active", ({ active, close, entry, activeId }) => {
    st().restore([tab("a"), tab("b"), tab("c")], { w1: active });
    st().setActive(active);
    st().close(close);
    expect(ids()).toEqual(["a", "b", "c"].filter((x) => x !== close));
    expect(st().activeIdsByWorkspace.w1).toBe(entry);
    expect(st().activeId).toBe(activeId);
  });

  it("closing the last tab of a workspace clears its entry; the active id moves in the whole list", () => {
    st().restore([tab("a", "w1"), tab("x", "w2"), tab("y", "w2")], { w1: "a", w2: "y" });
    st().setActive("a");
    st().close("a");
    expect(st().activeIdsByWorkspace.w1).toBeNull();
    expect(st().activeIdsByWorkspace.w2).toBe("y");
    expect(st().activeId).toBe("x");
  });

  it("reorders by drag target and writes nothing for a tab dropped on itself or an unknown one", () => {
    st().restore([tab("a"), tab("b"), tab("c")], {});
    st().reorderById("a", "c");
    expect(ids()).toEqual(["b", "c", "a"]);
    expect(st().activeIdsByWorkspace.w1).toBe("a");
    st().reorderById("a", "b");
    expect(ids()).toEqual(["a", "b", "c"]);

    let writes = 0;
    const unsub = useTabStore.subscribe(() => writes++);
    st().reorderById("b", "b");
    st().reorderById("b", "zz");
    st().setActive("zz");
    st().setLayout("a", structuredClone(st().tabs[0].layout));
    st().setAgent("zz", "Claude");
    unsub();
    expect(writes).toBe(0);
  });

  it("stores a layout in normal form, only when it differs", () => {
    st().restore([tab("a")], {});
    const before = st().tabs;
    st().setLayout("a", { ...structuredClone(st().tabs[0].layout), activePaneId: "gone" });
    expect(st().tabs).toBe(before);
    st().setLayout("a", { ...st().tabs[0].layout, zoomedPaneId: "a" });
    expect(st().tabs[0].layout.zoomedPaneId).toBe("a");
  });
});

describe("usePaneMetaStore", () => {
  it("merges fields, skips writes that change nothing, forgets a pane from both maps", () => {
    const s = usePaneMetaStore.getState();
    let writes = 0;
    const unsub = usePaneMetaStore.subscribe(() => writes++);
    s.setPaneMeta("p", { lastKnownCwd: "/a" });
    s.setPaneMeta("p", { lastKnownTitle: "zsh" });
    s.setPaneMeta("p", { lastKnownCwd: "/a", agentRunFinishedAt: undefined });
    s.markReady("p", "sid");
    s.markReady("p", "sid");
    expect(writes).toBe(3);
    expect(s.getPaneMeta("p")).toEqual({ lastKnownCwd: "/a", lastKnownTitle: "zsh" });
    s.forgetPane("p");
    s.forgetPane("p");
    unsub();
    expect(writes).toBe(4);
    expect(usePaneMetaStore.getState()).toMatchObject({ sessionIdsByPaneId: {}, paneMetaByPaneId: {} });
  });
});

describe("pane meta rules", () => {
  const run = (over: Partial<AgentRunFacts> = {}): AgentRunFacts => ({
    id: "r1",
    kind: "Claude",
    cwd: "/w/app",
    ended_at_ms: null,
    exit_code: null,
    ...over,
  });

  it("a run that finishes with 0 outside the current workspace needs review, once", () => {
    const started = agentRunMeta(run(), undefined, false);
    expect(started).toEqual({
      notify: false,
      fields: expect.objectContaining({ agentRunStatus: "running", agentNeedsReview: false, lastKnownCwd: "/w/app" }),
    });
    expect(started.fields.agentRunFinishedAt).toBeUndefined();
    const done = agentRunMeta(run({ ended_at_ms: 50, exit_code: 0 }), started.fields, false);
    expect(done.notify).toBe(true);
    expect(done.fields).toMatchObject({ agentRunStatus: "finished", agentRunFinishedAt: 50, agentNeedsReview: true });
    // The user looked at it; the same finished run reported again leaves the flag as it is.
    const again = agentRunMeta(run({ ended_at_ms: 50, exit_code: 0 }), { ...done.fields, agentNeedsReview: false }, false);
    expect(again).toMatchObject({ notify: false, fields: { agentNeedsReview: false } });
  });

  it.each([
    { exit_code: 0, inCurrent: true, status: "finished", review: false, notify: true },
    { exit_code: 2, inCurrent: false, status: "failed", review: false, notify: false },
    { exit_code: null, inCurrent: false, status: "finished", review: false, notify: false },
  ])("a run ending with $exit_code (current: $inCurrent) is $status", ({ exit_code, inCurrent, status, review, notify }) => {
    const r = agentRunMeta(run({ ended_at_ms: 9, exit_code }), undefined, inCurrent);
    expect(r.notify).toBe(notify);
    expect(r.fields).toMatchObject({ agentRunStatus: status, agentNeedsReview: review, agentRunExitCode: exit_code });
  });

  it("a session exit ends a running run and leaves a finished or failed one alone", () => {
    const running = { agentKind: "Codex", agentRunId: "r", agentRunStatus: "running" as const };
    expect(sessionExitMeta(0, running, false, 77)).toEqual({
      agentRunStatus: "finished",
      agentRunFinishedAt: 77,
      agentRunExitCode: 0,
      agentNeedsReview: true,
    });
    expect(sessionExitMeta(1, running, false, 77)).toMatchObject({ agentRunStatus: "failed", agentNeedsReview: false });
    expect(sessionExitMeta(0, { ...running, agentRunStatus: "failed", agentRunExitCode: 3 }, false, 77)).toBeNull();
    expect(sessionExitMeta(null, { ...running, agentRunStatus: "finished" }, false, 77)).toBeNull();
    expect(sessionExitMeta(0, { lastKnownCwd: "/x" }, false, 77)).toBeNull();
  });
});
