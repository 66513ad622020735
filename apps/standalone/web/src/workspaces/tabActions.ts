// What closing a tab or a pane does beyond the layout: sessions end, emulators go, the pane
// meta and the saved scrollback of those panes are forgotten.
import { onPageEvent } from "../ipc";
import { deletePaneScrollback, forgetScrollbackRestore } from "../layout/scrollback";
import { disposeTerminal } from "../terminal/cache";
import { disposeSession } from "../terminal/registry";
import { selectCurrentWorkspace, useWorkspaceStore } from "./workspaceStore";
import { agentRunMeta, sessionExitMeta, type AgentRunFacts } from "../layout/paneMetaRules";
import { usePaneMetaStore } from "../layout/paneMetaStore";
import { leafIds } from "../layout/paneTree";
import { useTabStore } from "../layout/tabStore";

export interface CloseTabDeps {
  /** The tab was its workspace's last: the workspace gets no automatic first tab again. */
  onWorkspaceEmptied?(workspaceId: string): void;
}

/** A pane the tree closed (its session and emulator are gone already). */
export function forgetClosedPane(paneId: string): void {
  usePaneMetaStore.getState().forgetPane(paneId);
  forgetScrollbackRestore(paneId);
  void deletePaneScrollback(paneId);
}

export function closeTabWithPanes(tabId: string, deps: CloseTabDeps = {}): void {
  const { tabs } = useTabStore.getState();
  const tab = tabs.find((t) => t.id === tabId);
  if (!tab) return;
  if (tab.workspaceId !== null && tabs.filter((t) => t.workspaceId === tab.workspaceId).length <= 1)
    deps.onWorkspaceEmptied?.(tab.workspaceId);
  for (const paneId of leafIds(tab.layout.tree)) {
    void disposeSession(paneId).catch(() => {});
    disposeTerminal(paneId);
    forgetClosedPane(paneId);
  }
  useTabStore.getState().close(tabId);
}

/** Closes every tab of a workspace, as the sidebar's close and remove do first. */
export function closeWorkspaceTabs(workspaceId: string, deps: CloseTabDeps = {}): void {
  for (const t of useTabStore.getState().tabs.filter((x) => x.workspaceId === workspaceId)) closeTabWithPanes(t.id, deps);
}

const tabOfPane = (paneId: string) =>
  useTabStore.getState().tabs.find((t) => leafIds(t.layout.tree).includes(paneId)) ?? null;

const isCurrentWorkspace = (workspaceId: string | null) =>
  workspaceId !== null && workspaceId === useWorkspaceStore.getState().currentId;

export const recordPaneBlock = (paneId: string, block: { cwd: string }): void =>
  usePaneMetaStore.getState().setPaneMeta(paneId, { lastKnownCwd: block.cwd });

export const recordPaneTitle = (paneId: string, title: string): void =>
  usePaneMetaStore.getState().setPaneMeta(paneId, { lastKnownTitle: title });

/** Records an agent run of a pane; true when a successful finish is seen for the first time. */
export function recordAgentRun(run: AgentRunFacts, paneId: string): boolean {
  const tab = tabOfPane(paneId);
  if (!tab) return false;
  useTabStore.getState().setAgent(tab.id, run.kind);
  const meta = usePaneMetaStore.getState();
  const { fields, notify } = agentRunMeta(run, meta.getPaneMeta(paneId), isCurrentWorkspace(tab.workspaceId));
  meta.setPaneMeta(paneId, fields);
  return notify;
}

export function recordSessionExit(paneId: string, code: number | null): void {
  const meta = usePaneMetaStore.getState();
  const tab = tabOfPane(paneId);
  const fields = sessionExitMeta(code, meta.getPaneMeta(paneId), isCurrentWorkspace(tab?.workspaceId ?? null), Date.now());
  if (fields) meta.setPaneMeta(paneId, fields);
}

/** The user looks at a workspace: its finished agents are reviewed. */
export function clearReviewForWorkspace(workspaceId: string): void {
  const meta = usePaneMetaStore.getState();
  for (const t of useTabStore.getState().tabs) {
    if (t.workspaceId !== workspaceId) continue;
    for (const id of leafIds(t.layout.tree))
      if (meta.getPaneMeta(id)?.agentNeedsReview) meta.setPaneMeta(id, { agentNeedsReview: false });
  }
}

/**
 * Keeps the pane meta in step with the page: ready sessions from the pane views, and review
 * marks cleared whenever a workspace becomes current. Returns its removal.
 */
export function startPaneMetaWiring(): () => void {
  const offReady = onPageEvent("corvel:session-ready", (d) => {
    if (d?.sessionKey && d.sessionId) usePaneMetaStore.getState().markReady(d.sessionKey, d.sessionId);
  });
  const offCurrent = useWorkspaceStore.subscribe((s, p) => {
    if (s.currentId !== null && s.currentId !== p.currentId) clearReviewForWorkspace(s.currentId);
  });
  const current = selectCurrentWorkspace(useWorkspaceStore.getState());
  if (current) clearReviewForWorkspace(current.id);
  return () => {
    offReady();
    offCurrent();
  };
}
