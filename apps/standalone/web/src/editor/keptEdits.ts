// Unsaved editor text carried across a reload of the page: written to the window's session
// storage as the page goes, taken back when the same file opens again in the page that follows.
// Session storage lives as long as the window, so nothing of it outlasts a quit.

export const KEPT_EDITS_KEY = "corvel:editor:unsaved:v1";

/** What a dirty buffer needs to come back as it was, stamp of its last read included. */
export interface KeptEdit {
  content: string;
  savedContent: string;
  size: number | null;
  modifiedAt: number | null;
}

function storage(): Storage | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}

const isKept = (v: unknown): v is KeptEdit => {
  if (typeof v !== "object" || v === null) return false;
  const k = v as Record<string, unknown>;
  const stamp = (x: unknown) => x === null || typeof x === "number";
  return typeof k.content === "string" && typeof k.savedContent === "string" && stamp(k.size) && stamp(k.modifiedAt);
};

function readAll(): Record<string, KeptEdit> {
  try {
    const raw: unknown = JSON.parse(storage()?.getItem(KEPT_EDITS_KEY) ?? "{}");
    if (typeof raw !== "object" || raw === null || Array.isArray(raw)) return {};
    return Object.fromEntries(Object.entries(raw).filter(([, v]) => isKept(v))) as Record<string, KeptEdit>;
  } catch {
    return {};
  }
}

function writeAll(all: Record<string, KeptEdit>): boolean {
  try {
    const s = storage();
    if (!s) return false;
    if (Object.keys(all).length === 0) s.removeItem(KEPT_EDITS_KEY);
    else s.setItem(KEPT_EDITS_KEY, JSON.stringify(all));
    return true;
  } catch {
    return false;
  }
}

/**
 * Keeps these buffers' text (by buffer id) beside what an earlier page kept and this one has
 * not opened again. False when the storage refused it.
 */
export function keepEdits(edits: Record<string, KeptEdit>): boolean {
  return writeAll({ ...readAll(), ...edits });
}

/** The kept text of a buffer, once: taking it forgets it. */
export function takeKeptEdit(id: string): KeptEdit | null {
  const all = readAll();
  const kept = all[id];
  if (!kept) return null;
  delete all[id];
  writeAll(all);
  return kept;
}
