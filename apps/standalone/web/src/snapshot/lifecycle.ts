// The snapshot machinery of a ready page: save timers on store changes and session activity,
// saves when the page is hidden, and the window's close sequence.
import { destroyWindow, onCloseRequested, type UnlistenFn } from "../ipc";
import { leafIds } from "../layout/paneTree";
import { useTabStore } from "../layout/tabStore";
import { confirmCloseWithUnsaved, installUnsavedKeeper } from "../editor/unsavedEdits";
import { disposeTerminal, serializeTerminal, whenParsed } from "../terminal/cache";
import { disposeSession, onSessionActivity, onSessionOutput } from "../terminal/registry";
import { useWorkspaceStore } from "../workspaces/workspaceStore";
import { bounded, CLOSE_STEP_LIMIT_MS, createCloseHandler } from "./closeSequence";
import { saveAllScrollback } from "../layout/scrollback";
import { SnapshotSaver } from "./saveTimers";
import { saveFullSnapshot, saveLightSnapshot } from "./snapshotStorage";

/** The emulator cache's operations; the real cache unless a caller hands its own. */
export interface TerminalCacheOps {
  serializeTerminal(paneId: string): string | null;
  disposeTerminal(paneId: string): void;
  whenParsed?(paneId: string): Promise<void>;
}

let current: SnapshotSaver | null = null;

export const NOT_READY = "Workspace snapshot is not ready yet.";

/** The toolbar's snapshot button: the full save, once the page is ready. */
export function saveSnapshotNow(): Promise<void> {
  return current ? current.saveFull() : Promise.reject(new Error(NOT_READY));
}

/** Before an installed update relaunches the application, bounded like a close step. */
export async function saveBeforeRelaunch(): Promise<void> {
  const saver = current;
  if (!saver) return;
  await bounded(
    Promise.allSettled([saver.saveFull(), saver.saveScrollbackNow()]),
    CLOSE_STEP_LIMIT_MS,
  );
}

/**
 * Before the menu's reload replaces the page: the full save and every pane's scrollback,
 * bounded like a close step. A reload runs no close sequence, and the unload's own saves
 * are not waited for, so without this the output since the last save would be lost.
 */
export async function saveBeforeReload(): Promise<void> {
  const saver = current;
  if (!saver) return;
  await bounded(Promise.allSettled([saver.saveFull(), saver.saveScrollbackNow()]), CLOSE_STEP_LIMIT_MS);
}

declare global {
  interface Window {
    // Asked by the native reload item before it reloads the page.
    __corvelBeforeReload?: () => Promise<void>;
  }
}

/** Ends every pane's session and emulator; settles when all kills have. */
export function endAllSessions(dispose: (paneId: string) => void = disposeTerminal): Promise<unknown> {
  const ids = useTabStore.getState().tabs.flatMap((t) => leafIds(t.layout.tree));
  return Promise.allSettled(
    ids.map((id) => {
      const kill = disposeSession(id);
      try {
        dispose(id);
      } catch {
        // An emulator that fails to go is gone from the cache all the same.
      }
      return kill;
    }),
  );
}

/** Starts saving from now on (the page is ready); the returned function stops it all. */
export function startSnapshotLifecycle(ops: Partial<TerminalCacheOps> = {}): () => void {
  const cache: TerminalCacheOps = { serializeTerminal, disposeTerminal, whenParsed, ...ops };
  const saver = new SnapshotSaver({
    saveLight: () => saveLightSnapshot(),
    saveFull: () => saveFullSnapshot(),
    saveScrollback: () => saveAllScrollback(useTabStore.getState().tabs, cache.serializeTerminal, cache.whenParsed),
  });
  current = saver;

  const unsubs: Array<() => void> = [
    useWorkspaceStore.subscribe((s, p) => {
      if (s.workspaces !== p.workspaces || s.openIds !== p.openIds || s.currentId !== p.currentId)
        saver.storesChanged();
    }),
    useTabStore.subscribe((s, p) => {
      if (s.tabs !== p.tabs || s.activeIdsByWorkspace !== p.activeIdsByWorkspace) saver.storesChanged();
    }),
    onSessionActivity(() => saver.activity()),
    onSessionOutput(() => saver.outputArrived()),
    installUnsavedKeeper(),
  ];
  saver.storesChanged();

  const onVisibility = () => {
    if (document.visibilityState === "hidden") saver.pageHidden();
  };
  const onHide = () => saver.pageHidden();
  document.addEventListener("visibilitychange", onVisibility);
  window.addEventListener("pagehide", onHide);
  window.addEventListener("beforeunload", onHide);
  window.__corvelBeforeReload = saveBeforeReload;

  let stopped = false;
  let unlistenClose: UnlistenFn | null = null;
  onCloseRequested(
    createCloseHandler({
      confirmClose: confirmCloseWithUnsaved,
      saveFull: () => saver.saveFull(),
      saveScrollback: () => saver.saveScrollbackNow(),
      endSessions: () => endAllSessions(cache.disposeTerminal),
      destroyWindow,
    }),
  ).then(
    (u) => (stopped ? u() : (unlistenClose = u)),
    (e) => console.error("[corvel] close request listener failed", e),
  );

  return () => {
    stopped = true;
    unlistenClose?.();
    for (const u of unsubs) u();
    document.removeEventListener("visibilitychange", onVisibility);
    window.removeEventListener("pagehide", onHide);
    window.removeEventListener("beforeunload", onHide);
    if (window.__corvelBeforeReload === saveBeforeReload) delete window.__corvelBeforeReload;
    saver.dispose();
    if (current === saver) current = null;
  };
}
