// The window's chrome: which panels and dialogs are open. One small store, read by the parts
// that draw them and changed by the actions, so App holds none of it.
import { useSyncExternalStore } from "react";

export type SidePanelKind = "files" | "git";

export interface Chrome {
  sidebarCollapsed: boolean;
  sidePanel: SidePanelKind | null;
  portsOpen: boolean;
  paletteOpen: boolean;
  settingsOpen: boolean;
  aboutOpen: boolean;
  openWorkspaceOpen: boolean;
}

const CLOSED: Chrome = Object.freeze({
  sidebarCollapsed: false,
  sidePanel: null,
  portsOpen: false,
  paletteOpen: false,
  settingsOpen: false,
  aboutOpen: false,
  openWorkspaceOpen: false,
});

let state: Chrome = CLOSED;
const listeners = new Set<() => void>();

export const chrome = {
  get: (): Chrome => state,
  set(change: Partial<Chrome> | ((c: Chrome) => Partial<Chrome>)): void {
    const patch = typeof change === "function" ? change(state) : change;
    const next = { ...state, ...patch };
    if ((Object.keys(next) as Array<keyof Chrome>).every((k) => next[k] === state[k])) return;
    state = next;
    for (const l of [...listeners]) l();
  },
  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
  // The side panel shown, or hidden when it is the one already shown.
  toggleSide(kind: SidePanelKind): void {
    chrome.set((c) => ({ sidePanel: c.sidePanel === kind ? null : kind }));
  },
  resetForTests(): void {
    state = CLOSED;
  },
};

// One part of the chrome; the selector returns a plain value so that renders follow changes only.
export function useChrome<T>(select: (c: Chrome) => T): T {
  return useSyncExternalStore(chrome.subscribe, () => select(state));
}

// A setter for one open flag, in the form a dialog's onOpenChange takes.
export const setChromeOpen =
  (key: "portsOpen" | "paletteOpen" | "settingsOpen" | "aboutOpen" | "openWorkspaceOpen") =>
  (open: boolean): void =>
    chrome.set({ [key]: open });
