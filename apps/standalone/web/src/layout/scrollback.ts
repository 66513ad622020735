// Saving each pane's terminal text as its scrollback file, and handing it back once to the
// pane's fresh terminal after a restart.
import { call } from "../ipc";
import { leafIds } from "./paneTree";
import type { Tab } from "./types";
import { stripPreviousSession } from "../terminal/scrollbackText";

/** Panes whose scrollback is written at the same time. */
export const SCROLLBACK_SAVE_GROUP = 8;

export type SerializeTerminal = (paneId: string) => string | null;
/** Settles once a pane's emulator has parsed the output it was handed (bounded). */
export type WhenParsed = (paneId: string) => Promise<void>;

const ignore = () => undefined;

/** Saves the current session's text of one pane; a pane left with nothing loses its file. */
export async function savePaneScrollback(paneId: string, serialize: SerializeTerminal, whenParsed?: WhenParsed): Promise<void> {
  if (whenParsed) await whenParsed(paneId).catch(ignore);
  let text: string | null;
  try {
    text = serialize(paneId);
  } catch {
    return;
  }
  if (!text) return;
  const payload = stripPreviousSession(text);
  if (payload === "") await call("scrollback_delete", { paneId }).then(ignore, ignore);
  else await call("scrollback_save", { paneId, payload }).then(ignore, ignore);
}

/** Every pane of every tab, a group of panes at a time, each group waiting for the last. */
export async function saveAllScrollback(tabs: Tab[], serialize: SerializeTerminal, whenParsed?: WhenParsed): Promise<void> {
  const ids = [...new Set(tabs.flatMap((t) => leafIds(t.layout.tree)))];
  for (let i = 0; i < ids.length; i += SCROLLBACK_SAVE_GROUP) {
    await Promise.allSettled(ids.slice(i, i + SCROLLBACK_SAVE_GROUP).map((id) => savePaneScrollback(id, serialize, whenParsed)));
  }
}

// Restore memory for this page's life: a pane is restored at most once, and a second view
// asking while the load runs shares it.
const restored = new Set<string>();
const loading = new Map<string, Promise<string | null>>();

export function restoreScrollbackPayload(paneId: string): Promise<string | null> {
  if (restored.has(paneId)) return Promise.resolve(null);
  const running = loading.get(paneId);
  if (running) return running;
  const load = call("scrollback_load", { paneId }).then(
    (text) => (typeof text === "string" ? text : null),
    () => null,
  );
  loading.set(paneId, load);
  // A load nobody completes (a view that unmounted first) may be asked for again.
  void load.then(() => {
    if (loading.get(paneId) === load) loading.delete(paneId);
  });
  return load;
}

export function onScrollbackRestoreComplete(paneId: string): void {
  loading.delete(paneId);
  restored.add(paneId);
}

/** A closed pane leaves the restore memory. */
export function forgetScrollbackRestore(paneId: string): void {
  loading.delete(paneId);
  restored.delete(paneId);
}

/** Deletes a closed pane's file; nothing to recover when that fails. */
export const deletePaneScrollback = (paneId: string): Promise<void> =>
  call("scrollback_delete", { paneId }).then(ignore, ignore);

export function resetScrollbackRestoreForTests(): void {
  restored.clear();
  loading.clear();
}
