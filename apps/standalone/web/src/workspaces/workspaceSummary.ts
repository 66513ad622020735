// The sidebar's per-workspace counts, in one pass over all tabs.
import { leafIds } from "../layout/paneTree";
import type { PaneMeta, Tab } from "../layout/types";

export interface WorkspaceSummary {
  paneIds: string[];
  terminalCount: number;
  reviewCount: number;
  failedReviewCount: number;
}

export const EMPTY_SUMMARY: WorkspaceSummary = { paneIds: [], terminalCount: 0, reviewCount: 0, failedReviewCount: 0 };

export function summarizeWorkspaces(tabs: Tab[], meta: Record<string, PaneMeta>): Map<string, WorkspaceSummary> {
  const out = new Map<string, WorkspaceSummary>();
  for (const t of tabs) {
    if (t.workspaceId === null) continue;
    let s = out.get(t.workspaceId);
    if (!s) out.set(t.workspaceId, (s = { paneIds: [], terminalCount: 0, reviewCount: 0, failedReviewCount: 0 }));
    for (const id of leafIds(t.layout.tree)) {
      s.paneIds.push(id);
      s.terminalCount++;
      const m = meta[id];
      if (m?.agentNeedsReview && (m.agentRunStatus === "finished" || m.agentRunStatus === "failed")) {
        s.reviewCount++;
        if (m.agentRunStatus === "failed") s.failedReviewCount++;
      }
    }
  }
  return out;
}

/** "3 finished terminals ready to review" and its singular. */
export const reviewText = (count: number): string =>
  `${count} finished terminal${count === 1 ? "" : "s"} ready to review`;
