import { beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeIpc } from "../testing/fakeIpc";

const fake = vi.hoisted(() => ({ ipc: null as unknown as ReturnType<typeof createFakeIpc>, toasts: [] as string[] }));
// Calls go through the real command table (its reply checks included) to the fake bridge.
vi.mock("../ipc/bridge", async (original) => ({
  ...(await original<typeof import("../ipc/bridge")>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.ipc.invoke(cmd, args),
}));
vi.mock("../ipc", async (original) => ({
  ...(await original<typeof import("../ipc")>()),
}));
vi.mock("sonner", () => ({ toast: { error: (m: string) => fake.toasts.push(m) } }));

import { displayedTree } from "../layout/displayedTree";
import { collectItems, createCollector, groupItems, orderGroups, paletteScore, searchText, type PaletteItem } from "./paletteItems";

let ipc: ReturnType<typeof createFakeIpc>;
beforeEach(() => {
  ipc = fake.ipc = createFakeIpc();
  fake.toasts.length = 0;
});

const entries = [
  { path: "src", name: "src", is_dir: true },
  { path: "src/lib", name: "lib", is_dir: true },
  { path: "src/lib/a.ts", name: "a.ts", is_dir: false },
  { path: "/abs/other", name: "", is_dir: true },
  { path: "", name: "", is_dir: true },
];
const ws = [{ id: "w1", name: "app", path: "/w/app" }];

describe("palette items", () => {
  it("folders from the index under the root, then workspaces", async () => {
    ipc.answer("fs_fuzzy_index", () => entries);
    ipc.answer("db_workspaces_list", () => ws);
    const items = await collectItems({ currentWorkspaceId: "w1", currentCwd: "/w/", actions: {} });
    expect(ipc.named("fs_fuzzy_index")[0].args).toEqual({ root: "/w/", max: 200 });
    const dirs = items.filter((i) => i.kind === "dir").map((i) => [i.id, i.label]);
    expect(dirs).toEqual([["dir:/w/src", "src"], ["dir:/w/src/lib", "lib"], ["dir:/abs/other", "other"], ["dir:/w/", "w"]]);
    expect(groupItems(items).map((g) => g.heading)).toEqual(["Actions", "Workspaces", "Directories", "Appearance"]);
  });

  it.each([
    ["index", "fs_fuzzy_index", ["Actions", "Workspaces", "Appearance"]],
    ["workspace list", "db_workspaces_list", ["Actions", "Directories", "Appearance"]],
  ])("a rejected %s hides only its group", async (_n, failing, headings) => {
    ipc.answer("fs_fuzzy_index", () => entries);
    ipc.answer("db_workspaces_list", () => ws);
    ipc.answer(failing, () => {
      throw "failed";
    });
    const items = await collectItems({ currentWorkspaceId: "w1", currentCwd: "/w", actions: {} });
    expect(groupItems(items).map((g) => g.heading)).toEqual(headings);
  });

  it("without an active directory: no folders, and reveal does nothing", async () => {
    ipc.answer("db_workspaces_list", () => []);
    const reveal = vi.fn();
    const items = await collectItems({ currentWorkspaceId: null, currentCwd: null, actions: { revealInFinder: reveal } });
    expect(ipc.named("fs_fuzzy_index")).toHaveLength(0);
    const item = items.find((i) => i.id === "action:reveal-finder")!;
    // The test runs on Linux: the desktop has a file manager, not a Finder.
    expect([item.label, item.description]).toEqual(["Open in file manager", "Open current directory in the file manager"]);
    await item.onSelect();
    expect(reveal).not.toHaveBeenCalled();
    expect(ipc.named("fs_path_exists")).toHaveLength(0);
  });

  it("a gone workspace folder is said and not switched to; a failing check lets it through", async () => {
    ipc.answer("db_workspaces_list", () => ws);
    const switchWorkspace = vi.fn();
    const [item] = (await collectItems({ currentWorkspaceId: null, currentCwd: null, actions: { switchWorkspace } })).filter((i) => i.kind === "workspace");
    ipc.answer("fs_path_exists", () => false);
    await item.onSelect();
    expect(fake.toasts).toEqual(["Path no longer exists: /w/app"]);
    expect(switchWorkspace).not.toHaveBeenCalled();
    ipc.answer("fs_path_exists", () => {
      throw "no bridge";
    });
    await item.onSelect();
    expect(switchWorkspace).toHaveBeenCalledWith("w1");
  });

  it("a reopen shows one collection: the first opening's late replies are dropped", async () => {
    const shown: Array<{ ids: string[]; loading: boolean }> = [];
    const c = createCollector((items: PaletteItem[], loading) => shown.push({ ids: items.map((i) => i.id), loading }));
    const ctx = { currentWorkspaceId: null, currentCwd: "/w", actions: {} };
    const first = c.open(ctx);
    c.close();
    const second = c.open(ctx);
    const [i1, i2] = ipc.named("fs_fuzzy_index");
    const [l1, l2] = ipc.named("db_workspaces_list");
    i2.resolve([{ path: "b", name: "b", is_dir: true }]);
    l2.resolve([]);
    await second;
    i1.resolve([{ path: "a", name: "a", is_dir: true }]);
    l1.resolve(ws);
    await first;
    const done = shown.filter((s) => !s.loading);
    expect(done).toHaveLength(1);
    expect(done[0].ids.filter((id) => !id.startsWith("action:"))).toEqual(["dir:/w/b"]);
  });

  // What Enter runs: the highest score, as the menu sorts groups by their best item.
  it.each([
    ["gone", "workspace:w-gone"],
    ["Gone", "workspace:w-gone"],
    ["deep", "dir:/w/src/deep"],
    ["dee", "dir:/w/src/deep"],
    ["settings", "action:settings"],
    ["split d", "action:split-down"],
    ["/w/src/deep", "dir:/w/src/deep"],
  ])("typing %j puts %s first", async (typed, expected) => {
    ipc.answer("fs_fuzzy_index", () => [
      { path: "src", name: "src", is_dir: true },
      { path: "src/deep", name: "deep", is_dir: true },
    ]);
    ipc.answer("db_workspaces_list", () => [
      { id: "w-app", name: "app", path: "/w/app" },
      { id: "w-gone", name: "gone", path: "/elsewhere/gone" },
    ]);
    const items = await collectItems({ currentWorkspaceId: "w-app", currentCwd: "/w", actions: {} });
    // The list: groups in their order for the search, items in each by score (as the menu sorts them).
    const shown = orderGroups(groupItems(items), typed).flatMap((g) =>
      g.items
        .map((i) => ({ id: i.id, score: paletteScore(searchText(i), typed, [i.label]) }))
        .filter((r) => r.score > 0)
        .sort((a, b) => b.score - a.score),
    );
    expect(shown[0]?.id).toBe(expected);
  });

  it("an action from the table runs by its name, and not while it is disabled", async () => {
    ipc.answer("db_workspaces_list", () => []);
    const split = vi.fn();
    const item = (await collectItems({ currentWorkspaceId: null, currentCwd: null, actions: {} })).find((i) => i.id === "action:split-right")!;
    await item.onSelect();
    expect(split).not.toHaveBeenCalled();
    const off = displayedTree.fill({ split, closeActivePane: vi.fn() });
    await item.onSelect();
    off();
    expect(split).toHaveBeenCalledWith("h");
  });
});
