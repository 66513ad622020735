// The remembered open files of each workspace, in local storage under "corvel:editor:v1".

export const EDITOR_KEY = "corvel:editor:v1";

export interface EditorRecord {
  version: 1;
  openPathsByWorkspace: Record<string, string[]>;
  activePathByWorkspace: Record<string, string | null>;
}

export const emptyEditorRecord = (): EditorRecord => ({ version: 1, openPathsByWorkspace: {}, activePathByWorkspace: {} });

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** The record as stored; anything missing, unreadable or of another version is the empty record. */
export function parseEditorRecord(text: string | null): EditorRecord {
  if (text === null) return emptyEditorRecord();
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return emptyEditorRecord();
  }
  if (!isRecord(raw) || raw.version !== 1) return emptyEditorRecord();
  const out = emptyEditorRecord();
  if (isRecord(raw.openPathsByWorkspace))
    for (const [id, list] of Object.entries(raw.openPathsByWorkspace))
      if (Array.isArray(list)) out.openPathsByWorkspace[id] = list.filter((p): p is string => typeof p === "string");
  if (isRecord(raw.activePathByWorkspace))
    for (const [id, p] of Object.entries(raw.activePathByWorkspace)) out.activePathByWorkspace[id] = typeof p === "string" ? p : null;
  return out;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function readEditorRecord(): EditorRecord {
  try {
    return parseEditorRecord(storage()?.getItem(EDITOR_KEY) ?? null);
  } catch {
    return emptyEditorRecord();
  }
}

export function writeEditorRecord(record: EditorRecord): void {
  try {
    storage()?.setItem(EDITOR_KEY, JSON.stringify(record));
  } catch {
    // A full or refused storage only costs the reopening of files after a restart.
  }
}

/**
 * The record after this run's open lists: workspaces the store has a list for take it; the
 * others keep what was stored, so a workspace not shown in this run keeps its files.
 */
export function mergeEditorRecord(
  stored: EditorRecord,
  current: Record<string, { paths: string[]; active: string | null }>,
): EditorRecord {
  const out: EditorRecord = {
    version: 1,
    openPathsByWorkspace: { ...stored.openPathsByWorkspace },
    activePathByWorkspace: { ...stored.activePathByWorkspace },
  };
  for (const [id, { paths, active }] of Object.entries(current)) {
    out.openPathsByWorkspace[id] = paths;
    out.activePathByWorkspace[id] = active;
  }
  return out;
}
