// Writing and reading the app snapshot: the light form in local storage and the database's
// application state, the full form in the application state only.
import { call } from "../ipc";
import { usePaneMetaStore } from "../layout/paneMetaStore";
import { useTabStore } from "../layout/tabStore";
import { useWorkspaceStore } from "../workspaces/workspaceStore";
import {
  buildSnapshot,
  FULL_SNAPSHOT_KEY,
  LIGHT_SNAPSHOT_KEY,
  parseSnapshot,
  type AppSnapshot,
  type SnapshotSource,
} from "./snapshotRecord";

/** Local storage may be missing or refuse access; a snapshot never fails because of it. */
function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function localGet(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function localSet(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // Full or refused: the database copy remains.
  }
}

/** The full snapshot is too large for local storage; an older page may have left one. */
export function removeLocalFullSnapshot(): void {
  try {
    storage()?.removeItem(FULL_SNAPSHOT_KEY);
  } catch {
    // Nothing to do without a storage.
  }
}

export function collectSnapshotSource(): SnapshotSource {
  const w = useWorkspaceStore.getState();
  const t = useTabStore.getState();
  return {
    workspaces: w.workspaces,
    openIds: w.openIds,
    currentId: w.currentId,
    tabs: t.tabs,
    activeIdsByWorkspace: t.activeIdsByWorkspace,
    paneMetaByPaneId: usePaneMetaStore.getState().paneMetaByPaneId,
  };
}

// `updatedAt` makes the database keep the newest of two writes that cross.
const storeState = (key: string, value: string, savedAt: number) =>
  call("db_app_state_set", { key, value, updatedAt: savedAt }).then(
    () => undefined,
    () => undefined,
  );

function writeLight(text: string, savedAt: number): Promise<void> {
  localSet(LIGHT_SNAPSHOT_KEY, text);
  return storeState(LIGHT_SNAPSHOT_KEY, text, savedAt);
}

export function saveLightSnapshot(src: SnapshotSource = collectSnapshotSource(), now = Date.now()): Promise<void> {
  removeLocalFullSnapshot();
  return writeLight(JSON.stringify(buildSnapshot(src, now, false)), now);
}

export async function saveFullSnapshot(src: SnapshotSource = collectSnapshotSource(), now = Date.now()): Promise<void> {
  const full = JSON.stringify(buildSnapshot(src, now, true));
  const light = JSON.stringify(buildSnapshot(src, now, false));
  removeLocalFullSnapshot();
  await Promise.all([storeState(FULL_SNAPSHOT_KEY, full, now), writeLight(light, now)]);
}

/** A stored snapshot, or null when the read fails or the text is no snapshot. */
export async function readStoredSnapshot(key: string): Promise<AppSnapshot | null> {
  try {
    return parseSnapshot(await call("db_app_state_get", { key }));
  } catch {
    return null;
  }
}

export const readLocalLightSnapshot = (): AppSnapshot | null => parseSnapshot(localGet(LIGHT_SNAPSHOT_KEY));
