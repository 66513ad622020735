import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeIpc, flush } from "../testing/fakeIpc";

const fake = vi.hoisted(() => ({
  ipc: null as unknown as ReturnType<typeof createFakeIpc>,
  close: null as null | ((e: { preventDefault(): void }) => Promise<void>),
  activity: new Set<(key: string) => void>(),
  killed: [] as string[],
}));
// Calls go through the real command table (its reply checks included) to the fake bridge.
vi.mock("../ipc/bridge", async (original) => ({
  ...(await original<typeof import("../ipc/bridge")>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.ipc.invoke(cmd, args),
}));
vi.mock("../ipc", async (original) => ({
  ...(await original<typeof import("../ipc")>()),
  onCloseRequested: (h: typeof fake.close) => {
    fake.close = h;
    return Promise.resolve(() => (fake.close = null));
  },
  destroyWindow: () => fake.ipc.invoke("plugin:window|destroy", { label: "main" }),
}));
vi.mock("../terminal/registry", () => ({
  onSessionActivity: (l: (key: string) => void) => {
    fake.activity.add(l);
    return () => fake.activity.delete(l);
  },
  onSessionOutput: () => () => {},
  disposeSession: (key: string) => {
    fake.killed.push(key);
    return new Promise(() => {}); // a kill that never settles
  },
}));
vi.mock("../terminal/cache", () => ({ serializeTerminal: (id: string) => `text of ${id}`, disposeTerminal: () => {}, whenParsed: () => Promise.resolve() }));

import { usePaneMetaStore } from "../layout/paneMetaStore";
import { useTabStore } from "../layout/tabStore";
import { saveSnapshotNow, startSnapshotLifecycle } from "./lifecycle";

const opts = { cwd: "/w", rows: 40, cols: 120, env: [] as Array<[string, string]>, transcript_dir: "/w/.corvel/transcripts" };
const g = globalThis as unknown as { window?: unknown; document?: unknown; localStorage?: unknown };
let ipc: ReturnType<typeof createFakeIpc>;

beforeEach(() => {
  vi.useFakeTimers({ now: 10_000 });
  ipc = fake.ipc = createFakeIpc();
  for (const cmd of ["db_app_state_set", "scrollback_save", "plugin:window|destroy"]) ipc.answer(cmd, () => null);
  fake.killed = [];
  g.window = new EventTarget();
  g.document = Object.assign(new EventTarget(), { visibilityState: "visible" });
  useTabStore.setState({ tabs: [], activeId: null, activeIdsByWorkspace: {} });
});
afterEach(() => {
  delete g.window;
  delete g.document;
  vi.useRealTimers();
});

const lightSaves = () => ipc.named("db_app_state_set").filter((c) => c.args.key === "corvel:app-light-snapshot:v1").length;

describe("the snapshot machinery of a ready page", () => {
  it("refuses Save now before the page is ready", async () => {
    await expect(saveSnapshotNow()).rejects.toThrow("Workspace snapshot is not ready yet.");
  });

  it("saves on store changes but not on pane meta alone, and closes the window past a hung kill", async () => {
    const stop = startSnapshotLifecycle();
    await vi.advanceTimersByTimeAsync(300);
    expect(lightSaves()).toBe(1); // becoming ready
    usePaneMetaStore.getState().setPaneMeta("p", { lastKnownTitle: "zsh" });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(lightSaves()).toBe(1);
    useTabStore.getState().open(opts, "t", "w1");
    await vi.advanceTimersByTimeAsync(300);
    expect(lightSaves()).toBe(2);

    // The native reload item asks the page first: the pane's text is saved, and a save that
    // hangs holds the reload no longer than a close step.
    const before = ipc.named("scrollback_save").length;
    let reloaded = false;
    void window.__corvelBeforeReload!().then(() => (reloaded = true));
    await vi.advanceTimersByTimeAsync(1_200);
    expect(reloaded).toBe(true);
    expect(ipc.named("scrollback_save").length).toBe(before + 1);

    const request = { preventDefault: vi.fn() };
    void fake.close!(request);
    expect(request.preventDefault).toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1_200);
    expect(fake.killed).toEqual([useTabStore.getState().tabs[0].id]);
    expect(ipc.named("scrollback_save")).toHaveLength(2);
    expect(ipc.named("plugin:window|destroy")).toHaveLength(1);
    expect(ipc.named("scrollback_delete")).toHaveLength(0);
    await saveSnapshotNow();
    stop();
    await flush();
    expect(fake.close).toBeNull();
    await expect(saveSnapshotNow()).rejects.toThrow("Workspace snapshot is not ready yet.");
    expect(window.__corvelBeforeReload).toBeUndefined();
  });
});
