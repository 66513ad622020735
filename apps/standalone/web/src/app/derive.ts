// What App shows, derived from the stores on every change.
import { leaves } from "../layout/paneTree";
import type { Tab } from "../layout/types";
import { usePaneMetaStore } from "../layout/paneMetaStore";
import { useTabStore } from "../layout/tabStore";
import type { WorkspaceRecord } from "../workspaces/workspaceLogic";
import { useWorkspaceStore } from "../workspaces/workspaceStore";

export interface AppStores {
  workspaces: WorkspaceRecord[];
  openIds: string[];
  currentId: string | null;
  tabs: Tab[];
  activeIdsByWorkspace: Record<string, string | null>;
  sessionIdsByPaneId: Record<string, string>;
}

export interface AppDerived {
  currentWorkspace: WorkspaceRecord | null;
  workspaceTabs: Tab[];
  displayedTab: Tab | null;
  activePaneId: string | null;
  activeCwd: string | null;
  activeSessionId: string | null;
  renderedTabs: Tab[];
}

export function deriveApp(s: AppStores): AppDerived {
  const currentWorkspace = s.currentId === null ? null : (s.workspaces.find((w) => w.id === s.currentId) ?? null);
  const workspaceTabs = currentWorkspace ? s.tabs.filter((t) => t.workspaceId === currentWorkspace.id) : [];
  const wanted = currentWorkspace ? s.activeIdsByWorkspace[currentWorkspace.id] : null;
  const displayedTab = workspaceTabs.find((t) => t.id === wanted) ?? workspaceTabs[0] ?? null;
  const activePaneId = displayedTab ? displayedTab.layout.activePaneId || displayedTab.id : null;
  const activeLeaf = displayedTab && activePaneId ? leaves(displayedTab.layout.tree).find((l) => l.id === activePaneId) : undefined;
  const activeCwd = activeLeaf?.opts.cwd || displayedTab?.sessionOpts.cwd || currentWorkspace?.path || null;
  const open = new Set(s.openIds);
  return {
    currentWorkspace,
    workspaceTabs,
    displayedTab,
    activePaneId,
    activeCwd,
    activeSessionId: activePaneId ? (s.sessionIdsByPaneId[activePaneId] ?? null) : null,
    renderedTabs: s.tabs.filter((t) => t.workspaceId !== null && open.has(t.workspaceId)),
  };
}

// Every pane's spawn folder across all tabs: the folders in use.
export const paneDirectories = (tabs: Tab[]): string[] => tabs.flatMap((t) => leaves(t.layout.tree).map((l) => l.opts.cwd));

// The same, from the stores as they are now: for an action run outside a render.
export function deriveNow(): AppDerived {
  const ws = useWorkspaceStore.getState();
  const tabs = useTabStore.getState();
  return deriveApp({
    workspaces: ws.workspaces,
    openIds: ws.openIds,
    currentId: ws.currentId,
    tabs: tabs.tabs,
    activeIdsByWorkspace: tabs.activeIdsByWorkspace,
    sessionIdsByPaneId: usePaneMetaStore.getState().sessionIdsByPaneId,
  });
}
