import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeIpc, flush } from "../testing/fakeIpc";

const fake = vi.hoisted(() => ({ ipc: null as unknown as ReturnType<typeof createFakeIpc> }));
vi.mock("../ipc", async (original) => ({
  ...(await original<typeof import("../ipc")>()),
  listen: (event: string, h: never) => fake.ipc.listen(event, h),
}));

import { displayedTree } from "../layout/displayedTree";
import { useTabStore } from "../layout/tabStore";
import { buildSpawnOpts } from "../terminal/spawnOpts";
import { isMenuKey, type KeyLike } from "../ui/keys";
import { useWorkspaceStore } from "../workspaces/workspaceStore";
import { ACTIONS, actionTable } from "./actions";
import { chrome } from "./chrome";
import { listenActionKeys, pageKeyActions } from "./keys";
import { listenMenuActions, MENU_ACTIONS } from "./menu";
import menuSource from "../../../native/app/menu.cpp?raw";

// The native menu's own items as the window builds them: label, event id and Mac chord.
function nativeMenuItems(): Array<{ label: string; item: string; chord: string | null }> {
  const own = /own\("([^"]*)", "corvel:([a-z-]+)", (?:"((?:[^"\\]|\\.)*)"|std::nullopt)\)/g;
  return [...menuSource.matchAll(own)].map((m) => ({ label: m[1], item: m[2], chord: m[3]?.replace(/\\(.)/g, "$1") ?? null }));
}

const chordEvent = (chord: string): KeyLike => {
  const key = chord.slice(chord.lastIndexOf("+") + 1);
  const code = /^[A-Z]$/.test(key) ? `Key${key}` : /^\d$/.test(key) ? `Digit${key}` : ({ "\\": "Backslash", ",": "Comma", "=": "Equal", "-": "Minus" } as Record<string, string>)[key];
  const has = (m: string) => chord.split("+").slice(0, -1).includes(m);
  return { key, code, ctrlKey: has("Ctrl"), shiftKey: has("Shift"), metaKey: has("Cmd"), altKey: false };
};

describe("the action table", () => {
  it("names every native menu item the page acts on, with the menu's own keys", () => {
    const native = nativeMenuItems();
    const handledByWindow = new Set(["reload", "help"]);
    expect(native.length).toBeGreaterThan(8);
    expect(Object.keys(MENU_ACTIONS).sort()).toEqual(native.map((n) => n.item).filter((i) => !handledByWindow.has(i)).sort());
    const mac = actionTable(true);
    for (const n of native.filter((x) => MENU_ACTIONS[x.item])) {
      const action = mac.find((a) => a.id === MENU_ACTIONS[n.item])!;
      expect([n.item, action.keys]).toEqual([n.item, n.chord]);
    }
  });

  it("gives each chord to one action; on Linux the menu's chords are the keys the page leaves to the window", () => {
    for (const mac of [false, true]) {
      const chords = actionTable(mac).flatMap((a) => (a.keys ? [a.keys] : []));
      expect(new Set(chords).size).toBe(chords.length);
    }
    const linux = actionTable(false);
    // The editor takes Ctrl+Shift+S itself, before the window's menu would.
    for (const a of linux.filter((x) => x.menu && x.id !== "saveFile")) expect([a.id, isMenuKey(chordEvent(a.keys!), false)]).toEqual([a.id, true]);
    // Plain Ctrl keys belong to the shell: the page's own keys all take Shift.
    for (const a of pageKeyActions(linux)) expect([a.id, a.keys!.startsWith("Ctrl+Shift+")]).toEqual([a.id, true]);
  });
});

describe("a disabled action runs from no door", () => {
  const split = vi.fn();
  const closeActivePane = vi.fn();
  let stops: Array<() => void> = [];
  beforeEach(() => {
    fake.ipc = createFakeIpc();
    split.mockClear();
    chrome.resetForTests();
    (globalThis as { window?: EventTarget }).window = new EventTarget();
    stops = [listenMenuActions(), listenActionKeys()];
  });
  afterEach(() => {
    for (const s of stops) s();
    delete (globalThis as { window?: EventTarget }).window;
  });

  const press = (chord: string) => {
    const e = Object.assign(new Event("keydown", { cancelable: true }), chordEvent(chord));
    window.dispatchEvent(e);
    return e.defaultPrevented;
  };
  it("the menu splits only while a pane tree is displayed", async () => {
    await flush();
    fake.ipc.emit("corvel:menu:split-right", null);
    await flush();
    expect(split).not.toHaveBeenCalled();
    const off = displayedTree.fill({ split, closeActivePane });
    fake.ipc.emit("corvel:menu:split-right", null);
    fake.ipc.emit("corvel:menu:split-down", null);
    await flush();
    expect(split.mock.calls).toEqual([["h"], ["v"]]);
    off();
  });

  it("the page's keys: a tab key without that tab is left alone, the palette key always taken", () => {
    const tabKey = ACTIONS.find((a) => a.id === "selectTab2")!.keys!;
    useWorkspaceStore.setState({ workspaces: [{ id: "w1", path: "/w1", name: "w1", last_opened_at: 0 }], openIds: ["w1"], currentId: "w1" });
    const tab = (id: string) => ({
      id,
      workspaceId: "w1",
      sessionOpts: buildSpawnOpts("/w1", {}),
      title: id,
      layout: { tree: { kind: "leaf" as const, id, opts: buildSpawnOpts("/w1", {}) }, activePaneId: id, zoomedPaneId: null },
    });
    useTabStore.setState({ tabs: [tab("t1")], activeIdsByWorkspace: { w1: "t1" } });
    expect(press(tabKey)).toBe(false);
    useTabStore.setState({ tabs: [tab("t1"), tab("t2")] });
    expect(press(tabKey)).toBe(true);
    expect(useTabStore.getState().activeIdsByWorkspace.w1).toBe("t2");

    expect(press(ACTIONS.find((a) => a.id === "togglePalette")!.keys!)).toBe(true);
    expect(chrome.get().paletteOpen).toBe(true);
  });
});
