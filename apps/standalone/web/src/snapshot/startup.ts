// Bringing the last session's workspaces, tabs and pane meta back when the page starts.
import { usePaneMetaStore } from "../layout/paneMetaStore";
import { useTabStore } from "../layout/tabStore";
import type { PaneMeta } from "../layout/types";
import { call } from "../ipc";
import type { WorkspaceRecord } from "../workspaces/workspaceLogic";
import { useWorkspaceStore } from "../workspaces/workspaceStore";
import {
  FULL_SNAPSHOT_KEY,
  isUsableSnapshot,
  LIGHT_SNAPSHOT_KEY,
  loadSnapshot,
  type AppSnapshot,
} from "./snapshotRecord";
import { readLocalLightSnapshot, readStoredSnapshot, removeLocalFullSnapshot } from "./snapshotStorage";

/** Wait before the one retry of a failed workspace load at start. */
export const LOAD_ALL_RETRY_MS = 500;

let loadTimeSnapshot: AppSnapshot | null = null;
let applied = false;

function applyPaneMeta(map: Record<string, PaneMeta>): void {
  const { setPaneMeta } = usePaneMetaStore.getState();
  for (const [paneId, meta] of Object.entries(map)) if (meta && typeof meta === "object") setPaneMeta(paneId, meta);
}

/** Runs before the first render: the local light snapshot's pane meta, at once. */
export function applyLocalSnapshotAtLoad(): void {
  removeLocalFullSnapshot();
  loadTimeSnapshot = loadSnapshot([readLocalLightSnapshot()]);
  if (loadTimeSnapshot) applyPaneMeta(loadTimeSnapshot.paneMetaByPaneId);
}

interface StartupLoads {
  full: Promise<AppSnapshot | null>;
  light: Promise<AppSnapshot | null>;
  listed: Promise<WorkspaceRecord[]>;
}
let asked: StartupLoads | null = null;

/**
 * Asks for what the restore needs, the stored snapshots and the workspace listing, all at once
 * and before the first render (main.tsx), so that the answers come while the page renders and
 * paints its frame; runStartupRestore takes them. The listing is merged after the snapshot's
 * restore all the same.
 */
export function askStartupLoads(): StartupLoads {
  const listed = call("db_workspaces_list", {});
  listed.catch(() => undefined);
  asked = { full: readStoredSnapshot(FULL_SNAPSHOT_KEY), light: readStoredSnapshot(LIGHT_SNAPSHOT_KEY), listed };
  return asked;
}

const delay = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/**
 * The start-up restore, then the workspace load. Resolves true when the page is ready, false
 * when `alive` says its owner went away meanwhile. A workspace load that fails twice does
 * not hold the page back: staying unready would mean no save for the whole run.
 */
export async function runStartupRestore(alive: () => boolean = () => true): Promise<boolean> {
  const { full: fullRead, light: lightRead, listed } = asked ?? askStartupLoads();
  asked = null;
  const [full, light] = await Promise.all([fullRead, lightRead]);
  const chosen = loadSnapshot([readLocalLightSnapshot(), full, light]) ?? loadTimeSnapshot;
  if (chosen && !applied && isUsableSnapshot(chosen)) {
    applied = true;
    applyPaneMeta(chosen.paneMetaByPaneId);
    useWorkspaceStore.getState().restore({
      workspaces: chosen.workspaces,
      openIds: chosen.openIds,
      currentId: chosen.currentId,
    });
    useTabStore.getState().restore(chosen.tabs, chosen.activeIdsByWorkspace);
  }
  for (let attempt = 1; attempt <= 2; attempt++) {
    try {
      await useWorkspaceStore.getState().loadAll(attempt === 1 ? listed : undefined);
      break;
    } catch (e) {
      console.error("[corvel] workspace load failed", e);
      if (attempt === 1) await delay(LOAD_ALL_RETRY_MS);
    }
  }
  return alive();
}

export function resetStartupForTests(): void {
  loadTimeSnapshot = null;
  applied = false;
  asked = null;
}
