// Records of the tab and pane layout, shared by the layout, snapshot and workspace modules.

import type { SpawnOpts } from "../terminal/types";

export type { SpawnOpts };

export type SplitDir = "h" | "v";

export interface PaneLeaf {
  kind: "leaf";
  id: string;
  opts: SpawnOpts;
}

/** "h" places `a` left of `b`; "v" places `a` above `b`. */
export interface PaneSplit {
  kind: "split";
  id: string;
  dir: SplitDir;
  a: PaneNode;
  b: PaneNode;
}

export type PaneNode = PaneLeaf | PaneSplit;

export interface PaneLayout {
  tree: PaneNode;
  activePaneId: string;
  zoomedPaneId: string | null;
}

export interface Tab {
  id: string;
  workspaceId: string | null;
  sessionOpts: SpawnOpts;
  title: string;
  layout: PaneLayout;
  agentKind?: string;
}

export type AgentRunStatus = "running" | "finished" | "failed";

export interface PaneMeta {
  lastKnownCwd?: string;
  lastKnownTitle?: string;
  agentKind?: string;
  agentRunId?: string;
  agentRunStatus?: AgentRunStatus;
  agentRunFinishedAt?: number;
  agentRunExitCode?: number | null;
  agentNeedsReview?: boolean;
}

/** Key of the tabs that belong to no workspace in `activeIdsByWorkspace`. */
export const NO_WORKSPACE_KEY = "__workspace_none__";

export const workspaceKey = (workspaceId: string | null | undefined): string =>
  workspaceId ?? NO_WORKSPACE_KEY;
