// The app snapshot: the record that carries workspaces, tabs and pane meta across restarts.
import { leafIds } from "../layout/paneTree";
import type { PaneMeta, Tab } from "../layout/types";
import type { WorkspaceRecord } from "../workspaces/workspaceLogic";

export const LIGHT_SNAPSHOT_KEY = "corvel:app-light-snapshot:v1";
export const FULL_SNAPSHOT_KEY = "corvel:app-snapshot:v1";
export const SNAPSHOT_VERSION = 1;

export interface AppSnapshot {
  workspaces: WorkspaceRecord[];
  openIds: string[];
  currentId: string | null;
  tabs: Tab[];
  activeIdsByWorkspace: Record<string, string | null>;
  version: number;
  savedAt: number;
  sessions?: Record<string, unknown>;
  paneMemories?: Record<string, unknown>;
  paneMetaByPaneId: Record<string, PaneMeta>;
}

export interface SnapshotSource {
  workspaces: WorkspaceRecord[];
  openIds: string[];
  currentId: string | null;
  tabs: Tab[];
  activeIdsByWorkspace: Record<string, string | null>;
  paneMetaByPaneId: Record<string, PaneMeta>;
}

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

const isWorkspace = (w: unknown): w is WorkspaceRecord =>
  isObject(w) && typeof w.id === "string" && typeof w.path === "string" && typeof w.name === "string";

function isNode(n: unknown, depth = 0): boolean {
  if (!isObject(n) || typeof n.id !== "string" || depth > 64) return false;
  if (n.kind === "leaf") return isObject(n.opts) && typeof n.opts.cwd === "string";
  return n.kind === "split" && (n.dir === "h" || n.dir === "v") && isNode(n.a, depth + 1) && isNode(n.b, depth + 1);
}

const isTab = (t: unknown): t is Tab =>
  isObject(t) && typeof t.id === "string" && isObject(t.sessionOpts) && isObject(t.layout) && isNode(t.layout.tree);

/**
 * A stored text as a snapshot, or null when it is missing, not JSON, of another version, or
 * not shaped like one: restoring a record whose lists are not lists, or a tab whose tree is
 * broken, would break the page's start, where leaving it out only loses that part.
 */
export function parseSnapshot(text: string | null | undefined): AppSnapshot | null {
  if (typeof text !== "string") return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(v) || v.version !== SNAPSHOT_VERSION) return null;
  if (!Array.isArray(v.workspaces) || !Array.isArray(v.openIds) || !Array.isArray(v.tabs)) return null;
  if (v.activeIdsByWorkspace !== undefined && !isObject(v.activeIdsByWorkspace)) return null;
  if (v.paneMetaByPaneId !== undefined && !isObject(v.paneMetaByPaneId)) return null;
  return {
    ...(v as unknown as AppSnapshot),
    // A damaged entry is left out rather than taking the rest of the layout with it.
    workspaces: v.workspaces.filter(isWorkspace),
    openIds: v.openIds.filter((id): id is string => typeof id === "string"),
    tabs: v.tabs.filter(isTab),
    currentId: typeof v.currentId === "string" ? v.currentId : null,
    activeIdsByWorkspace: (v.activeIdsByWorkspace as AppSnapshot["activeIdsByWorkspace"]) ?? {},
    paneMetaByPaneId: (v.paneMetaByPaneId as AppSnapshot["paneMetaByPaneId"]) ?? {},
    savedAt: typeof v.savedAt === "number" ? v.savedAt : 0,
  };
}

export const snapshotPaneIds = (tabs: Tab[]): string[] => tabs.flatMap((t) => leafIds(t.layout.tree));

function restrict(map: unknown, ids: Set<string>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (isObject(map)) for (const [k, v] of Object.entries(map)) if (ids.has(k)) out[k] = v;
  return out;
}

/**
 * The newest candidate (the earlier one on equal times), with the per-pane session records
 * of the newest candidate that has any, kept for the chosen snapshot's panes only.
 */
export function loadSnapshot(candidates: Array<AppSnapshot | null>): AppSnapshot | null {
  const present = candidates.filter((c): c is AppSnapshot => c !== null);
  if (present.length === 0) return null;
  const newest = (list: AppSnapshot[]) =>
    list.reduce<AppSnapshot | null>((best, c) => (best === null || c.savedAt > best.savedAt ? c : best), null);
  const chosen = newest(present)!;
  const source = newest(present.filter((c) => "sessions" in c || "paneMemories" in c));
  const ids = new Set(snapshotPaneIds(chosen.tabs));
  const result: AppSnapshot = { ...chosen, sessions: restrict(source?.sessions, ids) };
  delete result.paneMemories;
  const memories = restrict(source?.paneMemories, ids);
  if (Object.keys(memories).length > 0) result.paneMemories = memories;
  return result;
}

/** Restorable only when it names one of its workspaces as current or open. */
export function isUsableSnapshot(s: AppSnapshot): boolean {
  return s.workspaces.some((w) => isObject(w) && (w.id === s.currentId || s.openIds.includes(w.id)));
}

/** The record in its key order; the full form adds the (empty) session records. */
export function buildSnapshot(src: SnapshotSource, savedAt: number, full: boolean): AppSnapshot {
  const paneMetaByPaneId: Record<string, PaneMeta> = {};
  for (const id of snapshotPaneIds(src.tabs)) {
    const meta = src.paneMetaByPaneId[id];
    if (meta) paneMetaByPaneId[id] = meta;
  }
  return {
    workspaces: src.workspaces,
    openIds: src.openIds,
    currentId: src.currentId,
    tabs: src.tabs,
    activeIdsByWorkspace: src.activeIdsByWorkspace,
    version: SNAPSHOT_VERSION,
    savedAt,
    ...(full ? { sessions: {}, paneMemories: {} } : {}),
    paneMetaByPaneId,
  };
}
