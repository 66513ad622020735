import { describe, expect, it, vi } from "vitest";
import { createFakeIpc, flush } from "../testing/fakeIpc";
import type { Tab } from "../layout/types";
import { buildSpawnOpts } from "../terminal/spawnOpts";

const fake = vi.hoisted(() => ({ ipc: null as unknown as ReturnType<typeof createFakeIpc> }));
vi.mock("../ipc", async (original) => ({
  ...(await original<typeof import("../ipc")>()),
  listen: (event: string, h: never) => fake.ipc.listen(event, h),
}));

import { deriveApp, paneDirectories } from "./derive";
import { isCopyShortcut, isMenuKey, isSaveShortcut, tabShortcutIndex, type KeyLike } from "../ui/keys";
import { listenMenuEvents, MENU_ACTIONS, type MenuHandlers } from "./menu";

const ws = (id: string, path: string) => ({ id, path, name: id, last_opened_at: 0 });
function tab(id: string, workspaceId: string | null, cwd: string, leafCwds: Record<string, string> = {}, active = id): Tab {
  const ids = Object.keys(leafCwds);
  const leaf = (lid: string) => ({ kind: "leaf" as const, id: lid, opts: buildSpawnOpts(leafCwds[lid], {}) });
  const tree =
    ids.length === 2
      ? { kind: "split" as const, id: `s-${id}`, dir: "h" as const, a: leaf(ids[0]), b: leaf(ids[1]) }
      : { kind: "leaf" as const, id, opts: buildSpawnOpts(cwd, {}) };
  return { id, workspaceId, sessionOpts: buildSpawnOpts(cwd, {}), title: id, layout: { tree, activePaneId: active, zoomedPaneId: null } };
}

describe("deriveApp", () => {
  const base = {
    workspaces: [ws("w1", "/w1"), ws("w2", "/w2")],
    openIds: ["w1"],
    currentId: "w1",
    tabs: [tab("t0", null, "/"), tab("t1", "w1", "/w1"), tab("t2", "w1", "/w1", { p1: "/w1", p2: "/w1/sub" }, "p2"), tab("t3", "w2", "/w2")],
    activeIdsByWorkspace: { w1: "t2" },
    sessionIdsByPaneId: { p2: "sid-2" },
  };

  it("finds the displayed tab, its active pane, cwd and session", () => {
    const d = deriveApp(base);
    expect(d.workspaceTabs.map((t) => t.id)).toEqual(["t1", "t2"]);
    expect([d.displayedTab?.id, d.activePaneId, d.activeCwd, d.activeSessionId]).toEqual(["t2", "p2", "/w1/sub", "sid-2"]);
    expect(d.renderedTabs.map((t) => t.id)).toEqual(["t1", "t2"]);
    expect(paneDirectories(base.tabs)).toEqual(["/", "/w1", "/w1", "/w1/sub", "/w2"]);
  });

  it.each([
    ["an unknown active entry falls back to the first tab", { activeIdsByWorkspace: { w1: "gone" } }, ["t1", "t1", "/w1"]],
    ["a workspace without tabs shows its path", { currentId: "w2", tabs: [] }, [undefined, null, "/w2"]],
    ["no workspace shows nothing", { currentId: null }, [undefined, null, null]],
  ])("%s", (_, patch, [tabId, paneId, cwd]) => {
    const d = deriveApp({ ...base, ...patch });
    expect([d.displayedTab?.id, d.activePaneId, d.activeCwd]).toEqual([tabId, paneId, cwd]);
  });
});

describe("tab shortcuts", () => {
  const key = (over: Partial<KeyLike>): KeyLike => ({ key: "!", code: "Digit1", metaKey: false, ctrlKey: true, shiftKey: true, altKey: false, ...over });
  it.each<[string, Partial<KeyLike>, boolean, number | null]>([
    ["Ctrl+Shift+1 by code although Shift made the key '!'", {}, false, 0],
    ["Ctrl+Shift+9", { code: "Digit9", key: "(" }, false, 8],
    ["Ctrl+Shift+0 is no tab", { code: "Digit0" }, false, null],
    ["Alt cancels", { altKey: true }, false, null],
    ["plain Ctrl+1 belongs to the shell", { shiftKey: false, key: "1" }, false, null],
    ["Cmd+1 on a Mac", { metaKey: true, ctrlKey: false, shiftKey: false, key: "1" }, true, 0],
    ["Cmd+Shift+1 on a Mac cancels", { metaKey: true, ctrlKey: false }, true, null],
    ["the numeric keypad is not a digit row", { code: "Numpad1" }, false, null],
  ])("%s", (_, over, mac, index) => expect(tabShortcutIndex(key(over), mac)).toBe(index));
});

describe("the copy key", () => {
  const key = (over: Partial<KeyLike>): KeyLike => ({ key: "C", code: "KeyC", metaKey: false, ctrlKey: true, shiftKey: true, altKey: false, ...over });
  it.each<[string, Partial<KeyLike>, boolean, boolean]>([
    ["Ctrl+Shift+C copies", {}, false, true],
    ["plain Ctrl+C is the shell's interrupt", { shiftKey: false, key: "c" }, false, false],
    ["Ctrl+Alt+Shift+C", { altKey: true }, false, false],
    ["a Mac copies through its Edit menu", { metaKey: true, ctrlKey: false, shiftKey: false }, true, false],
  ])("%s", (_, over, mac, copies) => expect(isCopyShortcut(key(over), mac)).toBe(copies));
});

describe("the menu's keys, which the page leaves to the window", () => {
  const key = (code: string, over: Partial<KeyLike> = {}): KeyLike => ({ key: "", code, metaKey: false, ctrlKey: true, shiftKey: true, altKey: false, ...over });
  it.each<[string, KeyLike, boolean]>([
    ["Ctrl+Shift+\\ (split right)", key("Backslash"), true],
    ["Ctrl+Shift+T (new tab)", key("KeyT"), true],
    ["Ctrl+Shift+D", key("KeyD"), true],
    ["Ctrl+Shift+Q", key("KeyQ"), true],
    ["Ctrl+Shift+comma", key("Comma"), true],
    ["zoom keeps plain Ctrl", key("Equal", { shiftKey: false }), true],
    ["plain Ctrl+\\ is the shell's quit", key("Backslash", { shiftKey: false }), false],
    ["plain Ctrl+W is the shell's", key("KeyW", { shiftKey: false }), false],
    ["Ctrl+Shift+minus is the shell's ^_", key("Minus"), false],
    ["Ctrl+Shift+C is the page's copy", key("KeyC"), false],
    ["Ctrl+Shift+K is the page's palette", key("KeyK"), false],
    ["Alt cancels", key("KeyT", { altKey: true }), false],
    ["a Mac's menu takes its keys itself", key("KeyT", { metaKey: true, ctrlKey: false, shiftKey: false }), false],
  ])("%s", (_, k, menu) => expect(isMenuKey(k, k.metaKey)).toBe(menu));
});

describe("the save key", () => {
  const key = (mods: Partial<KeyLike>): KeyLike => ({ key: "s", code: "KeyS", metaKey: false, ctrlKey: false, shiftKey: false, altKey: false, ...mods });
  // A terminal's plain Ctrl+S is the shell's: outside the editor only Ctrl+Shift+S saves.
  it.each([
    ["Ctrl+S in the editor", { ctrlKey: true }, false, true, true],
    ["Ctrl+S in a terminal", { ctrlKey: true }, false, false, false],
    ["Ctrl+Shift+S in a terminal", { ctrlKey: true, shiftKey: true, key: "S" }, false, false, true],
    ["Ctrl+Shift+S in the editor", { ctrlKey: true, shiftKey: true, key: "S" }, false, true, true],
    ["Ctrl+Alt+S", { ctrlKey: true, altKey: true }, false, true, false],
    ["Cmd+S on a Mac, anywhere", { metaKey: true }, true, false, true],
    ["Ctrl+S on a Mac", { ctrlKey: true }, true, true, false],
  ])("%s", (_n, mods, mac, inEditor, saves) => {
    expect(isSaveShortcut(key(mods), mac, inEditor)).toBe(saves);
  });
});

describe("menu events", () => {
  it("maps every menu item to its action and stops listening when removed, also late registrations", async () => {
    fake.ipc = createFakeIpc();
    const called: string[] = [];
    const handlers = Object.fromEntries(Object.values(MENU_ACTIONS).map((a) => [a, () => void called.push(a)])) as unknown as MenuHandlers;
    const stop = listenMenuEvents(handlers);
    await flush();
    for (const item of ["new-tab", "split-right", "split-down", "save", "close-tab", "close-window", "zoom-in", "zoom-out", "settings", "reload"])
      fake.ipc.emit(`corvel:menu:${item}`, null);
    expect(called).toEqual(["newTab", "splitRight", "splitDown", "saveFile", "closePane", "closeWindow", "zoomIn", "zoomOut", "openSettings"]);
    stop();
    fake.ipc.emit("corvel:menu:new-tab", null);
    expect(called).toHaveLength(9);
    // removed before the registrations completed
    const early = listenMenuEvents(handlers);
    early();
    await flush();
    fake.ipc.emit("corvel:menu:new-tab", null);
    expect(called).toHaveLength(9);
  });
});
