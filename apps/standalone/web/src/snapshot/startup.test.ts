import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeIpc, flush } from "../testing/fakeIpc";

const fake = vi.hoisted(() => ({ ipc: null as unknown as ReturnType<typeof createFakeIpc> }));
// Calls go through the real command table (its reply checks included) to the fake bridge.
vi.mock("../ipc/bridge", async (original) => ({
  ...(await original<typeof import("../ipc/bridge")>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.ipc.invoke(cmd, args),
}));
vi.mock("../ipc", async (original) => ({
  ...(await original<typeof import("../ipc")>()),
}));

import { usePaneMetaStore } from "../layout/paneMetaStore";
import { useTabStore } from "../layout/tabStore";
import type { Tab } from "../layout/types";
import { useWorkspaceStore } from "../workspaces/workspaceStore";
import {
  onScrollbackRestoreComplete,
  resetScrollbackRestoreForTests,
  restoreScrollbackPayload,
  saveAllScrollback,
} from "../layout/scrollback";
import { FULL_SNAPSHOT_KEY, LIGHT_SNAPSHOT_KEY, type AppSnapshot } from "./snapshotRecord";
import { saveFullSnapshot, saveLightSnapshot } from "./snapshotStorage";
import { applyLocalSnapshotAtLoad, askStartupLoads, resetStartupForTests, runStartupRestore } from "./startup";

const opts = { cwd: "/w", rows: 40, cols: 120, env: [] as Array<[string, string]>, transcript_dir: "/w/.corvel/transcripts" };
const tab = (id: string, workspaceId = "w1"): Tab => ({
  id,
  workspaceId,
  sessionOpts: opts,
  title: id,
  layout: { tree: { kind: "leaf", id, opts }, activePaneId: id, zoomedPaneId: null },
});
const snap = (savedAt: number, tabId: string, extra: Partial<AppSnapshot> = {}): AppSnapshot => ({
  workspaces: [{ id: "w1", path: "/w", name: "w", last_opened_at: 1 }],
  openIds: ["w1"],
  currentId: "w1",
  tabs: [tab(tabId)],
  activeIdsByWorkspace: { w1: tabId },
  version: 1,
  savedAt,
  paneMetaByPaneId: { [tabId]: { lastKnownCwd: `/from/${tabId}` } },
  ...extra,
});

class MemoryStorage {
  items = new Map<string, string>();
  getItem = (k: string) => this.items.get(k) ?? null;
  setItem = (k: string, v: string) => void this.items.set(k, v);
  removeItem = (k: string) => void this.items.delete(k);
}

let ipc: ReturnType<typeof createFakeIpc>;
let local: MemoryStorage;
const g = globalThis as unknown as { localStorage?: unknown };

beforeEach(() => {
  ipc = fake.ipc = createFakeIpc();
  local = new MemoryStorage();
  g.localStorage = local;
  resetStartupForTests();
  resetScrollbackRestoreForTests();
  useWorkspaceStore.setState({ workspaces: [], openIds: [], currentId: null });
  useTabStore.setState({ tabs: [], activeId: null, activeIdsByWorkspace: {} });
  usePaneMetaStore.setState({ sessionIdsByPaneId: {}, paneMetaByPaneId: {} });
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  delete g.localStorage;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function stored(values: Record<string, string | Error | null>) {
  ipc.answer("db_app_state_get", (a) => {
    const v = values[a.key as string] ?? null;
    if (v instanceof Error) throw v.message;
    return v;
  });
}

describe("start-up restore", () => {
  it("restores a local light snapshot newer than both stored copies", async () => {
    local.setItem(LIGHT_SNAPSHOT_KEY, JSON.stringify(snap(30, "local")));
    local.setItem(FULL_SNAPSHOT_KEY, "left by an older page");
    applyLocalSnapshotAtLoad();
    expect(local.getItem(FULL_SNAPSHOT_KEY)).toBeNull();
    expect(usePaneMetaStore.getState().paneMetaByPaneId.local).toEqual({ lastKnownCwd: "/from/local" });

    stored({ [FULL_SNAPSHOT_KEY]: JSON.stringify(snap(20, "full")), [LIGHT_SNAPSHOT_KEY]: new Error("db gone") });
    ipc.answer("db_workspaces_list", () => []);
    await expect(runStartupRestore()).resolves.toBe(true);
    expect(useTabStore.getState().tabs.map((t) => t.id)).toEqual(["local"]);
    expect(useWorkspaceStore.getState()).toMatchObject({ openIds: ["w1"], currentId: "w1" });
  });

  it("does not restore a snapshot whose workspaces are neither current nor open", async () => {
    stored({ [FULL_SNAPSHOT_KEY]: JSON.stringify(snap(20, "t", { currentId: null, openIds: [] })) });
    ipc.answer("db_workspaces_list", () => []);
    await runStartupRestore();
    expect(useTabStore.getState().tabs).toEqual([]);
  });

  it("takes the answers asked for before the first render, merging the listing after the snapshot", async () => {
    stored({ [LIGHT_SNAPSHOT_KEY]: JSON.stringify(snap(20, "t")) });
    ipc.answer("db_workspaces_list", () => [{ id: "w2", path: "/w2", name: "w2", last_opened_at: 5 }]);
    askStartupLoads();
    expect(ipc.named("db_workspaces_list")).toHaveLength(1);
    expect(ipc.named("db_app_state_get")).toHaveLength(2);
    await expect(runStartupRestore()).resolves.toBe(true);
    expect(ipc.named("db_workspaces_list")).toHaveLength(1);
    expect(ipc.named("db_app_state_get")).toHaveLength(2);
    expect(useTabStore.getState().tabs.map((t) => t.id)).toEqual(["t"]);
    expect(useWorkspaceStore.getState()).toMatchObject({ currentId: "w1" });
    expect(useWorkspaceStore.getState().workspaces.map((w) => w.id)).toEqual(["w1", "w2"]);
    // Those answers serve one restore; a later one asks again.
    await runStartupRestore();
    expect(ipc.named("db_workspaces_list")).toHaveLength(2);
  });

  it("retries a failed workspace load once and becomes ready even when that fails too", async () => {
    vi.useFakeTimers();
    stored({ [LIGHT_SNAPSHOT_KEY]: JSON.stringify(snap(20, "t")) });
    let failures = 2;
    ipc.answer("db_workspaces_list", () => {
      if (failures-- > 0) throw "database is locked";
      return [];
    });
    const ready = runStartupRestore();
    await vi.advanceTimersByTimeAsync(500);
    await expect(ready).resolves.toBe(true);
    expect(ipc.named("db_workspaces_list")).toHaveLength(2);
    // The restored layout is there to be saved.
    expect(useTabStore.getState().tabs.map((t) => t.id)).toEqual(["t"]);

    failures = 1;
    ipc.answer("db_workspaces_list", () => {
      if (failures-- > 0) throw "database is locked";
      return [{ id: "w2", path: "/w2", name: "w2", last_opened_at: 5 }];
    });
    const again = runStartupRestore(() => false);
    await vi.advanceTimersByTimeAsync(500);
    await expect(again).resolves.toBe(false);
    expect(useWorkspaceStore.getState().workspaces.map((w) => w.id)).toEqual(["w1", "w2"]);
  });
});

describe("saving", () => {
  it("writes the light snapshot locally and stored with its time; the full one is never local", async () => {
    ipc.answer("db_app_state_set", () => null);
    useTabStore.getState().restore([tab("t")], { w1: "t" });
    local.setItem(FULL_SNAPSHOT_KEY, "stale");
    await saveLightSnapshot(undefined, 77);
    expect(local.getItem(FULL_SNAPSHOT_KEY)).toBeNull();
    expect(JSON.parse(local.getItem(LIGHT_SNAPSHOT_KEY)!)).toMatchObject({ version: 1, savedAt: 77, tabs: [{ id: "t" }] });
    expect(ipc.named("db_app_state_set").map((c) => c.args)).toEqual([
      { key: LIGHT_SNAPSHOT_KEY, value: local.getItem(LIGHT_SNAPSHOT_KEY), updatedAt: 77 },
    ]);
    await saveFullSnapshot(undefined, 88);
    expect(ipc.named("db_app_state_set").slice(1).map((c) => [c.args.key, c.args.updatedAt])).toEqual([
      [FULL_SNAPSHOT_KEY, 88],
      [LIGHT_SNAPSHOT_KEY, 88],
    ]);
    expect([...local.items.keys()]).toEqual([LIGHT_SNAPSHOT_KEY]);
  });

  it("survives a local storage that throws and a database that refuses", async () => {
    g.localStorage = {
      getItem: () => { throw new Error("denied"); },
      setItem: () => { throw new Error("quota"); },
      removeItem: () => { throw new Error("denied"); },
    };
    ipc.answer("db_app_state_set", () => { throw "disk I/O error"; });
    await expect(saveFullSnapshot()).resolves.toBeUndefined();
    applyLocalSnapshotAtLoad();
  });

  it("saves scrollback in groups of eight, deleting the file of a pane with nothing new", async () => {
    const tabs = Array.from({ length: 10 }, (_, i) => tab(`p${i}`));
    const serialize = (id: string) =>
      id === "p0" ? "old\r\n\x1b[2m─── previous session ───\x1b[0m\r\n" : id === "p1" ? null : `text of ${id}`;
    const done = saveAllScrollback([...tabs, tabs[3]], serialize);
    await flush();
    expect(ipc.calls.map((c) => c.cmd)).toEqual(["scrollback_delete", ...Array(6).fill("scrollback_save")]);
    for (const c of ipc.calls) c.resolve(null);
    await flush();
    expect(ipc.calls.slice(7).map((c) => c.args)).toEqual([
      { paneId: "p8", payload: "text of p8" },
      { paneId: "p9", payload: "text of p9" },
    ]);
    ipc.calls[7].reject("disk full");
    ipc.calls[8].resolve(null);
    await done;
  });

  it("restores a pane's scrollback once, sharing a load under way", async () => {
    const a = restoreScrollbackPayload("p");
    expect(restoreScrollbackPayload("p")).toBe(a);
    ipc.last("scrollback_load").resolve("saved text");
    await expect(a).resolves.toBe("saved text");
    onScrollbackRestoreComplete("p");
    await expect(restoreScrollbackPayload("p")).resolves.toBeNull();
    const failing = restoreScrollbackPayload("q");
    ipc.last("scrollback_load").reject("Invalid pane id.");
    await expect(failing).resolves.toBeNull();
    expect(ipc.named("scrollback_load")).toHaveLength(2);
  });
});
