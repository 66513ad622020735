import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeIpc, flush } from "../testing/fakeIpc";

const fake = vi.hoisted(() => ({ ipc: null as unknown as ReturnType<typeof createFakeIpc>, killed: [] as string[], disposed: [] as string[] }));
// Calls go through the real command table (its reply checks included) to the fake bridge.
vi.mock("../ipc/bridge", async (original) => ({
  ...(await original<typeof import("../ipc/bridge")>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.ipc.invoke(cmd, args),
}));
vi.mock("../ipc", async (original) => ({
  ...(await original<typeof import("../ipc")>()),
}));
vi.mock("../terminal/cache", () => ({ disposeTerminal: (id: string) => void fake.disposed.push(id) }));
vi.mock("../terminal/registry", () => ({
  disposeSession: (key: string) => {
    fake.killed.push(key);
    return Promise.resolve();
  },
}));

import { dispatchPageEvent } from "../ipc";
import { useWorkspaceStore } from "./workspaceStore";
import { summarizeWorkspaces } from "./workspaceSummary";
import { usePaneMetaStore } from "../layout/paneMetaStore";
import { closeTabWithPanes, recordAgentRun, recordSessionExit, startPaneMetaWiring } from "./tabActions";
import { useTabStore } from "../layout/tabStore";
import type { PaneNode, Tab } from "../layout/types";

const opts = { cwd: "/w", rows: 40, cols: 120, env: [] as Array<[string, string]>, transcript_dir: "/w/.corvel/transcripts" };
const leaf = (id: string): PaneNode => ({ kind: "leaf", id, opts });
const tab = (id: string, workspaceId: string, tree: PaneNode = leaf(id)): Tab => ({
  id,
  workspaceId,
  sessionOpts: opts,
  title: id,
  layout: { tree, activePaneId: id, zoomedPaneId: null },
});
const ws = (id: string) => ({ id, path: `/${id}`, name: id, last_opened_at: 1 });
const g = globalThis as unknown as { window?: unknown };

let ipc: ReturnType<typeof createFakeIpc>;
beforeEach(() => {
  ipc = fake.ipc = createFakeIpc();
  ipc.answer("scrollback_delete", () => null);
  fake.killed = [];
  fake.disposed = [];
  g.window = new EventTarget();
  useWorkspaceStore.setState({ workspaces: [ws("w1"), ws("w2")], openIds: ["w1", "w2"], currentId: "w1" });
  usePaneMetaStore.setState({ sessionIdsByPaneId: {}, paneMetaByPaneId: {} });
  useTabStore.getState().restore(
    [tab("t1", "w1", { kind: "split", id: "s", dir: "h", a: leaf("t1"), b: leaf("p2") }), tab("t2", "w1"), tab("t3", "w2")],
    { w1: "t1", w2: "t3" },
  );
});
afterEach(() => {
  delete g.window;
});

describe("closing tabs", () => {
  it("ends every pane of the tab and deletes its scrollback, and nothing of other tabs", async () => {
    usePaneMetaStore.getState().setPaneMeta("p2", { lastKnownCwd: "/x" });
    usePaneMetaStore.getState().setPaneMeta("t2", { lastKnownCwd: "/y" });
    const emptied: string[] = [];
    closeTabWithPanes("t1", { onWorkspaceEmptied: (id) => void emptied.push(id) });
    await flush();
    expect(fake.killed).toEqual(["t1", "p2"]);
    expect(fake.disposed).toEqual(["t1", "p2"]);
    expect(ipc.named("scrollback_delete").map((c) => c.args)).toEqual([{ paneId: "t1" }, { paneId: "p2" }]);
    expect(Object.keys(usePaneMetaStore.getState().paneMetaByPaneId)).toEqual(["t2"]);
    expect(useTabStore.getState().tabs.map((t) => t.id)).toEqual(["t2", "t3"]);
    expect(emptied).toEqual([]);
    closeTabWithPanes("t3", { onWorkspaceEmptied: (id) => void emptied.push(id) });
    expect(emptied).toEqual(["w2"]);
  });
});

describe("pane meta from the panes' events", () => {
  const run = { id: "r1", kind: "Claude", cwd: "/w2/app", ended_at_ms: 100, exit_code: 0 };

  it("a run finished in a workspace that is not current needs review until that workspace is opened", () => {
    const stop = startPaneMetaWiring();
    expect(recordAgentRun(run, "t3")).toBe(true);
    expect(useTabStore.getState().tabs.find((t) => t.id === "t3")?.agentKind).toBe("Claude");
    const meta = () => usePaneMetaStore.getState().paneMetaByPaneId.t3;
    expect(meta()).toMatchObject({ agentNeedsReview: true, agentRunStatus: "finished", lastKnownCwd: "/w2/app" });
    expect(summarizeWorkspaces(useTabStore.getState().tabs, usePaneMetaStore.getState().paneMetaByPaneId).get("w2")).toEqual({
      paneIds: ["t3"],
      terminalCount: 1,
      reviewCount: 1,
      failedReviewCount: 0,
    });
    // The shell exiting afterwards does not touch a run that already ended.
    recordSessionExit("t3", 1);
    expect(meta()).toMatchObject({ agentRunStatus: "finished", agentRunExitCode: 0 });
    useWorkspaceStore.getState().open("w2");
    expect(meta().agentNeedsReview).toBe(false);
    expect(recordAgentRun(run, "t3")).toBe(false);
    expect(meta().agentNeedsReview).toBe(false);
    expect(recordAgentRun(run, "nowhere")).toBe(false);

    dispatchPageEvent("corvel:session-ready", { sessionKey: "t3", sessionId: "sid" });
    dispatchPageEvent("corvel:session-ready", { sessionKey: "t2" });
    expect(usePaneMetaStore.getState().sessionIdsByPaneId).toEqual({ t3: "sid" });
    stop();
  });
});
