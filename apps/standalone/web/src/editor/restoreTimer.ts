// The workbench reopens a workspace's files only once the workspace has stayed current for a
// moment, so flicking through workspaces reads nothing for the ones passed over.

export const RESTORE_DELAY_MS = 250;

export interface RestoreTimer {
  /** The current workspace changed (null: none); an earlier pending restore is dropped. */
  show(key: string | null): void;
  dispose(): void;
}

export function createRestoreTimer(restore: (key: string) => void, delay = RESTORE_DELAY_MS): RestoreTimer {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const clear = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    show(key) {
      clear();
      if (key === null) return;
      timer = setTimeout(() => {
        timer = null;
        restore(key);
      }, delay);
    },
    dispose: clear,
  };
}
