// Names of the events the page hears from the native side and of the custom events that
// page modules dispatch on the page's window to reach each other.

export const sessionEventName = (sessionId: string): string => `corvel:session-${sessionId}`;
export const menuEventName = (item: string): string => `corvel:menu:${item}`;
export const GIT_STATUS_CHANGED = "git:status-changed";
export const PAGE_READY = "corvel:page-ready";

// The page's parts reach each other's actions through the action table (ui/actions.ts); these
// few events remain: a pane view's ready session, a pane's hand-off, and the Source Control
// panel as browser drives and the page benchmark open it from outside.
export interface PageEvents {
  "corvel:open-git-panel": undefined;
  "corvel:session-ready": { sessionKey?: string; sessionId?: string };
  "corvel:handoff-request": { paneId: string; cwd: string };
}
export type PageEventName = keyof PageEvents;

export function dispatchPageEvent<K extends PageEventName>(name: K, detail?: PageEvents[K]): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

// Adds a listener for a page event; returns its removal.
export function onPageEvent<K extends PageEventName>(
  name: K,
  handler: (detail: PageEvents[K] | undefined) => void,
): () => void {
  const listener = (e: Event) => handler((e as CustomEvent<PageEvents[K]>).detail);
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}
