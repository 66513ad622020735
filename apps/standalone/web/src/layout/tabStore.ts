// The tabs of every workspace, in display order, and which one is active where.
import { create } from "zustand";
import { deepEqual } from "./equal";
import { newTabId } from "./ids";
import { normalizeLayout, titleFromCwd } from "./paneTree";
import { type PaneLayout, type SpawnOpts, type Tab, workspaceKey } from "./types";

export interface TabStoreState {
  tabs: Tab[];
  activeId: string | null;
  activeIdsByWorkspace: Record<string, string | null>;
  restore(tabs: Tab[], activeIdsByWorkspace: Record<string, string | null>): void;
  open(sessionOpts: SpawnOpts, title?: string, workspaceId?: string | null): string;
  close(id: string): void;
  setActive(id: string): void;
  reorderById(movedId: string, overId: string): void;
  setAgent(id: string, kind: string): void;
  setLayout(id: string, layout: PaneLayout): void;
}

function normalizeTab(tab: Tab): Tab {
  const layout = normalizeLayout(tab.layout);
  return layout === tab.layout ? tab : { ...tab, layout };
}

/** Store `close` without the store: the next tabs, map and active id. */
export function closeTabState(
  s: Pick<TabStoreState, "tabs" | "activeId" | "activeIdsByWorkspace">,
  id: string,
): Pick<TabStoreState, "tabs" | "activeId" | "activeIdsByWorkspace"> | null {
  const index = s.tabs.findIndex((t) => t.id === id);
  if (index < 0) return null;
  const closed = s.tabs[index];
  const key = workspaceKey(closed.workspaceId);
  const own = s.tabs.filter((t) => workspaceKey(t.workspaceId) === key);
  const c = own.findIndex((t) => t.id === id);
  const d = own.filter((t) => t.id !== id);
  const entry = s.activeIdsByWorkspace[key];
  const kept = entry != null && d.some((t) => t.id === entry) ? entry : null;
  const nextOwn = kept ?? (d[c] ?? d[c - 1] ?? d[0])?.id ?? null;
  const tabs = s.tabs.filter((t) => t.id !== id);
  const activeId =
    s.activeId === id ? (tabs[index] ?? tabs[index - 1] ?? tabs[0])?.id ?? null : s.activeId;
  return { tabs, activeId, activeIdsByWorkspace: { ...s.activeIdsByWorkspace, [key]: nextOwn } };
}

export const useTabStore = create<TabStoreState>()((set, get) => ({
  tabs: [],
  activeId: null,
  activeIdsByWorkspace: {},

  restore(tabs, activeIdsByWorkspace) {
    const first = Object.values(activeIdsByWorkspace).find((v) => typeof v === "string" && v !== "");
    set({
      tabs: tabs.map(normalizeTab),
      activeIdsByWorkspace: { ...activeIdsByWorkspace },
      activeId: first ?? tabs[0]?.id ?? null,
    });
  },

  open(sessionOpts, title, workspaceId = null) {
    const id = newTabId();
    const tab: Tab = {
      id,
      workspaceId,
      sessionOpts,
      title: title ?? titleFromCwd(sessionOpts.cwd),
      // The first pane carries the tab's own id, so the tab's session key is its id.
      layout: { tree: { kind: "leaf", id, opts: sessionOpts }, activePaneId: id, zoomedPaneId: null },
    };
    set((s) => ({
      tabs: [...s.tabs, tab],
      activeId: id,
      activeIdsByWorkspace: { ...s.activeIdsByWorkspace, [workspaceKey(workspaceId)]: id },
    }));
    return id;
  },

  close(id) {
    const next = closeTabState(get(), id);
    if (next) set(next);
  },

  setActive(id) {
    const s = get();
    const tab = s.tabs.find((t) => t.id === id);
    if (!tab) return;
    const key = workspaceKey(tab.workspaceId);
    if (s.activeId === id && s.activeIdsByWorkspace[key] === id) return;
    set({ activeId: id, activeIdsByWorkspace: { ...s.activeIdsByWorkspace, [key]: id } });
  },

  reorderById(movedId, overId) {
    if (movedId === overId) return;
    const s = get();
    const from = s.tabs.findIndex((t) => t.id === movedId);
    const to = s.tabs.findIndex((t) => t.id === overId);
    if (from < 0 || to < 0) return;
    const moved = s.tabs[from];
    const tabs = s.tabs.filter((t) => t.id !== movedId);
    tabs.splice(to, 0, moved);
    const key = workspaceKey(moved.workspaceId);
    const activeIdsByWorkspace =
      s.activeIdsByWorkspace[key] == null
        ? { ...s.activeIdsByWorkspace, [key]: movedId }
        : s.activeIdsByWorkspace;
    set({ tabs, activeIdsByWorkspace });
  },

  setAgent(id, kind) {
    const s = get();
    if (!s.tabs.some((t) => t.id === id && t.agentKind !== kind)) return;
    set({ tabs: s.tabs.map((t) => (t.id === id ? { ...t, agentKind: kind } : t)) });
  },

  setLayout(id, layout) {
    const s = get();
    const tab = s.tabs.find((t) => t.id === id);
    if (!tab) return;
    const next = normalizeLayout(layout);
    if (deepEqual(tab.layout, next)) return;
    set({ tabs: s.tabs.map((t) => (t.id === id ? { ...t, layout: next } : t)) });
  },
}));
