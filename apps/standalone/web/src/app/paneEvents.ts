// The handlers App gives every pane: its events become pane meta and tab facts.
import { agentRunMeta, sessionExitMeta } from "../layout/paneMetaRules";
import { usePaneMetaStore } from "../layout/paneMetaStore";
import { leafIds } from "../layout/paneTree";
import { useTabStore } from "../layout/tabStore";
import type { AgentRun, CommandBlock } from "../terminal/types";
import { useWorkspaceStore } from "../workspaces/workspaceStore";

const tabOfPane = (paneId: string) => useTabStore.getState().tabs.find((t) => leafIds(t.layout.tree).includes(paneId));
const inCurrentWorkspace = (paneId: string) => {
  const tab = tabOfPane(paneId);
  return !!tab && tab.workspaceId !== null && tab.workspaceId === useWorkspaceStore.getState().currentId;
};

export function onPaneBlock(block: CommandBlock, paneId: string): void {
  usePaneMetaStore.getState().setPaneMeta(paneId, { lastKnownCwd: block.cwd });
}

export function onPaneTitle(paneId: string, title: string): void {
  usePaneMetaStore.getState().setPaneMeta(paneId, { lastKnownTitle: title });
}

// Returns whether this report is a successful finish seen for the first time.
export function onPaneAgentRun(run: AgentRun, paneId: string): boolean {
  const tab = tabOfPane(paneId);
  if (!tab) return false;
  useTabStore.getState().setAgent(tab.id, run.kind);
  const meta = usePaneMetaStore.getState().getPaneMeta(paneId);
  const { fields, notify } = agentRunMeta(run, meta, inCurrentWorkspace(paneId));
  usePaneMetaStore.getState().setPaneMeta(paneId, fields);
  return notify;
}

export function onPaneExit(paneId: string, code: number | null): void {
  const meta = usePaneMetaStore.getState().getPaneMeta(paneId);
  const fields = sessionExitMeta(code, meta, inCurrentWorkspace(paneId), Date.now());
  if (fields) usePaneMetaStore.getState().setPaneMeta(paneId, fields);
}

// A workspace the user looks at has nothing left to review.
export function clearReviewOf(workspaceId: string): void {
  const { paneMetaByPaneId, setPaneMeta } = usePaneMetaStore.getState();
  for (const tab of useTabStore.getState().tabs) {
    if (tab.workspaceId !== workspaceId) continue;
    for (const id of leafIds(tab.layout.tree)) if (paneMetaByPaneId[id]?.agentNeedsReview) setPaneMeta(id, { agentNeedsReview: false });
  }
}
