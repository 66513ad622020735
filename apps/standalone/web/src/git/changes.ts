// Pure rules of the source-control panel: the two change lists, badges, what a row diffs,
// when a commit may run, and how worktrees are labelled.
import { call } from "../ipc";
import type { GitWorktree } from "./types";

export interface GitChange {
  path: string;
  orig_path: string | null;
  index_status: string | null;
  worktree_status: string | null;
}

export type BadgeTone = "warn" | "ok" | "bad" | "accent" | "muted";

export function toChanges(reply: unknown): GitChange[] {
  if (!Array.isArray(reply)) return [];
  const letter = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);
  return reply
    .filter((c): c is Record<string, unknown> => typeof c === "object" && c !== null && typeof c.path === "string")
    .map((c) => ({
      path: c.path as string,
      orig_path: typeof c.orig_path === "string" ? c.orig_path : null,
      index_status: letter(c.index_status),
      worktree_status: letter(c.worktree_status),
    }));
}

export function splitChanges(changes: GitChange[]): { staged: GitChange[]; unstaged: GitChange[] } {
  return {
    staged: changes.filter((c) => c.index_status !== null && c.index_status !== "?"),
    unstaged: changes.filter((c) => c.worktree_status !== null || c.index_status === "?"),
  };
}

const TONES: Record<string, BadgeTone> = { M: "warn", T: "warn", A: "ok", D: "bad", R: "accent", C: "accent", U: "bad" };

export function badge(letter: string | null): { text: string; tone: BadgeTone } {
  if (letter === null) return { text: "", tone: "muted" };
  if (letter === "?") return { text: "U", tone: "muted" };
  return { text: letter, tone: TONES[letter] ?? "muted" };
}

export const isUntracked = (c: GitChange): boolean => c.index_status === "?" || c.worktree_status === "?";

export interface DiffTarget {
  repoRoot: string;
  file: string;
  origFile: string | null;
  deleted: boolean;
}

export function diffTargetOf(repoRoot: string, c: GitChange, fromStaged: boolean): DiffTarget {
  return {
    repoRoot,
    file: c.path,
    origFile: c.orig_path,
    deleted: (fromStaged ? c.index_status : c.worktree_status) === "D",
  };
}

export const canCommit = (stagedCount: number, message: string, busy: string | null): boolean =>
  stagedCount > 0 && message.trim() !== "" && busy === null;

export const fileName = (path: string): string => path.slice(path.lastIndexOf("/") + 1);
export const folderOf = (path: string): string => {
  const at = path.lastIndexOf("/");
  return at < 0 ? "" : path.slice(0, at);
};

export const worktreeLabel = (w: GitWorktree): string => w.branch ?? w.head ?? "detached";

/** The home folder of "/Users/name/..." or "/home/name/..." written as "~". */
export const tildePath = (path: string): string => path.replace(/^\/(?:Users|home)\/[^/]+(?=\/|$)/, "~");

export interface ChangeLists {
  changes: GitChange[];
  worktrees: GitWorktree[];
}

/** Both lists of a repository; a failing change list empties both, a failing worktree list only itself. */
export async function loadChangeLists(repoRoot: string): Promise<ChangeLists> {
  const [changes, worktrees] = await Promise.all([
    call("git_changes", { path: repoRoot }).then(toChanges),
    call("git_worktrees", { path: repoRoot }).then(
      (r) => (Array.isArray(r) ? (r as GitWorktree[]) : []),
      () => [] as GitWorktree[],
    ),
  ]).catch(() => [[], []] as [GitChange[], GitWorktree[]]);
  return { changes, worktrees };
}

/**
 * Applies only the newest of overlapping loads: each `run` takes the next number, and its
 * result reaches `apply` only when no later `run` has started.
 */
export function createLatestOnly<T>(apply: (value: T) => void) {
  let counter = 0;
  return async (load: () => Promise<T>): Promise<void> => {
    const mine = ++counter;
    const value = await load();
    if (mine === counter) apply(value);
  };
}
