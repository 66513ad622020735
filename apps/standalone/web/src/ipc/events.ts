// Names of the events the page hears from the native side and of the custom events that
// page modules dispatch on the page's window to reach each other.

export const sessionEventName = (sessionId: string): string => `corvel:session-${sessionId}`;
export const menuEventName = (item: string): string => `corvel:menu:${item}`;
export const GIT_STATUS_CHANGED = "git:status-changed";
export const PAGE_READY = "corvel:page-ready";

export interface PageEvents {
  "corvel:split": { dir: "h" | "v" };
  "corvel:close-pane": undefined;
  "corvel:new-tab": undefined;
  "corvel:open-git-panel": undefined;
  "corvel:save-file": undefined;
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
