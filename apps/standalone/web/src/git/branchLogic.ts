// Pure rules of the branch picker and the new-terminal branch prompt.
import type { GitBranch, GitWorktree } from "./types";

/** The reply of `git_branches` as entries; anything missing reads as the empty list. */
export function toBranchEntries(reply: unknown): GitBranch[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter((b): b is Record<string, unknown> => typeof b === "object" && b !== null && typeof b.name === "string")
    .map((b) => ({
      name: b.name as string,
      current: b.current === true,
      upstream: typeof b.upstream === "string" ? b.upstream : null,
    }));
}

/** Case-insensitive substring filter on the name; an empty filter keeps all, in order. */
export function filterBranches<T extends { name: string }>(list: T[], filter: string): T[] {
  const f = filter.trim().toLowerCase();
  return f === "" ? list : list.filter((b) => b.name.toLowerCase().includes(f));
}

/** The current branch first, the rest by name. */
export function sortBranches(list: GitBranch[]): GitBranch[] {
  return [...list].sort((a, b) => (a.current !== b.current ? (a.current ? -1 : 1) : a.name.localeCompare(b.name)));
}

export function worktreesByBranch(worktrees: GitWorktree[]): Map<string, GitWorktree> {
  const map = new Map<string, GitWorktree>();
  for (const w of worktrees) if (w.branch && !map.has(w.branch)) map.set(w.branch, w);
  return map;
}

/** The longest slug the worktree command uses; the preview cuts where it does. */
export const BRANCH_SLUG_LIMIT = 80;

/** The folder suffix the worktree command derives from a branch name. */
export function branchSlug(name: string): string {
  const slug = name
    .trim()
    .replace(/[^A-Za-z0-9._-]+/gu, "-")
    .replace(/-{2,}/g, "-")
    .replace(/^[-.]+|[-.]+$/g, "");
  return slug === "" ? "branch" : slug.slice(0, BRANCH_SLUG_LIMIT);
}

/** The text after the last separator once trailing ones are gone. */
export function baseName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const at = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return at < 0 ? trimmed : trimmed.slice(at + 1);
}

/** The folder a new branch's worktree gets, shown under the new-branch field. */
export function worktreeFolderPreview(
  repoRoot: string | null,
  workspacePath: string | null,
  cwd: string,
  branch: string,
): string {
  return `${baseName(repoRoot || workspacePath || cwd)}--${branchSlug(branch)}`;
}

const samePathForm = (p: string) => p.replace(/\\/g, "/").replace(/\/+$/, "");

/** Some pane works in this worktree: at its folder or below it. */
export function isActiveWorktree(worktreePath: string, activePaths: string[]): boolean {
  const w = samePathForm(worktreePath);
  return activePaths.some((p) => {
    const a = samePathForm(p);
    return a === w || a.startsWith(`${w}/`);
  });
}

/** A worktree's folder with the user's home written as "~". */
export function displayHomePath(path: string): string {
  return path.replace(/^\/(?:Users|home)\/[^/]+/, "~");
}

export const sameRepoRoot = (a: string, b: string): boolean => samePathForm(a) === samePathForm(b);
