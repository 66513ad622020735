// The branch prompt's work apart from its view: loading the repository's branches and
// worktrees, and preparing the folder of the chosen branch.
import { call, errorText } from "../ipc";
import { toBranchEntries } from "./branchLogic";
import type { PromptRequest } from "./requestTerminalCwd";
import type { GitBranch, GitStatus, GitWorktree } from "./types";

export type BranchChoice = { kind: "same" } | { kind: "existing"; branch: string } | { kind: "new" };

export interface PromptData {
  status: GitStatus | null;
  branches: GitBranch[];
  worktrees: GitWorktree[];
  error: string | null;
}

/** What the prompt shows, or the folder to start in at once when `cwd` is in no repository. */
export async function loadPromptData(cwd: string): Promise<PromptData | { complete: string }> {
  let status: GitStatus;
  try {
    status = await call("git_status", { path: cwd });
  } catch (e) {
    return { status: null, branches: [], worktrees: [], error: errorText(e) };
  }
  if (!status?.repo_root) return { complete: cwd };
  const [branches, worktrees] = await Promise.allSettled([
    call("git_branches", { path: cwd }),
    call("git_worktrees", { path: cwd }),
  ]);
  const failed = [branches, worktrees].find((r) => r.status === "rejected");
  return {
    status,
    branches: branches.status === "fulfilled" ? toBranchEntries(branches.value) : [],
    worktrees: worktrees.status === "fulfilled" && Array.isArray(worktrees.value) ? worktrees.value : [],
    error: failed ? errorText((failed as PromiseRejectedResult).reason) : null,
  };
}

/** The arguments of `git_worktree_prepare`: both branch keys always, null when unused. */
export function prepareArgs(request: PromptRequest, choice: BranchChoice, newBranchText: string) {
  return {
    path: request.cwd,
    workspacePath: request.workspacePath,
    existingBranch: choice.kind === "existing" ? choice.branch : null,
    newBranch: choice.kind === "new" ? newBranchText.trim() : null,
  };
}

export const canStart = (choice: BranchChoice, newBranchText: string): boolean =>
  choice.kind !== "new" || newBranchText.trim() !== "";

/** Prepares the folder; resolves with it and the success note to show, if any. */
export async function prepareTerminalFolder(
  request: PromptRequest,
  choice: BranchChoice,
  newBranchText: string,
): Promise<{ cwd: string; note: string | null }> {
  const reply = await call("git_worktree_prepare", prepareArgs(request, choice, newBranchText));
  let note: string | null = null;
  if (reply.created) note = `Created worktree for ${reply.branch ?? "branch"}`;
  else if (reply.reused && choice.kind === "existing") note = `Using ${choice.branch}`;
  return { cwd: reply.cwd, note };
}
