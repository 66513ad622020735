// Pure rules of the workspace store and the Open Workspace dialog.

/** A workspace row exactly as the database commands reply it. */
export interface WorkspaceRecord {
  id: string;
  path: string;
  name: string;
  last_opened_at: number;
}

export interface WorkspaceSnapshotPart {
  workspaces: WorkspaceRecord[];
  openIds: string[];
  currentId: string | null;
}

/** The folder's own name: trailing separators dropped, then the text after the last one. */
export function folderName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const at = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return at < 0 ? trimmed : trimmed.slice(at + 1);
}

/**
 * Merges the database's rows into what the page already knows. Known records stay as they
 * are and where they are (a restored snapshot may carry names the user gave); new rows
 * follow, most recently opened first. Open ids without a record are dropped.
 */
export function mergeWorkspaceRows(
  state: WorkspaceSnapshotPart,
  rows: WorkspaceRecord[],
): WorkspaceSnapshotPart {
  const known = new Set(state.workspaces.map((w) => w.id));
  const fresh = [...rows]
    .sort((a, b) => b.last_opened_at - a.last_opened_at)
    .filter((r) => !known.has(r.id) && (known.add(r.id), true));
  const workspaces = fresh.length > 0 ? [...state.workspaces, ...fresh] : state.workspaces;
  const ids = new Set(workspaces.map((w) => w.id));
  const kept = state.openIds.filter((id) => ids.has(id));
  const openIds = kept.length === state.openIds.length ? state.openIds : kept;
  const currentId =
    state.currentId !== null && ids.has(state.currentId) ? state.currentId : (openIds[0] ?? null);
  return { workspaces, openIds, currentId };
}

/** Seconds, minutes, hours or days since `ts`, never below one second. */
export function relativeAge(ts: number, now: number): string {
  const s = Math.max(1, Math.floor((now - ts) / 1000));
  if (s < 60) return `${s}s ago`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  return `${Math.floor(h / 24)}d ago`;
}

function stripTrailingGit(s: string): string {
  while (s.endsWith(".git")) s = s.slice(0, -4);
  return s;
}

/**
 * The folder a clone lands in when no name is given, named as the clone command names it:
 * the text after the last "/" or ":" with every trailing ".git" removed (in that spelling
 * only), so the preview never promises a folder the clone will not make.
 */
export function inferRepoName(url: string): string {
  const trimmed = url.trim().replace(/\/+$/, "");
  const at = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf(":"));
  const last = stripTrailingGit(at < 0 ? trimmed : trimmed.slice(at + 1));
  return stripTrailingGit(last.trim()).trim();
}

/** What a failed workspace action shows when the failure carries no text of its own. */
export const WORKSPACE_FAILED = "Workspace operation failed.";

/** What stops a clone before it is sent, or null. */
export function cloneFormError(url: string, destination: string | null): string | null {
  if (url.trim() === "") return "Enter a GitHub repository URL.";
  if (!destination) return "Choose where to clone the repository.";
  return null;
}

/** What stops a new repository before it is sent, or null. */
export function createFormError(name: string, destination: string | null): string | null {
  if (name.trim() === "") return "Enter a project folder name.";
  if (!destination) return "Choose where to create the project.";
  return null;
}

/** The folder a clone opens as, for the line under the folder-name field. */
export function opensAsName(folderNameField: string, url: string): string {
  return folderNameField.trim() || inferRepoName(url) || "repository folder";
}
