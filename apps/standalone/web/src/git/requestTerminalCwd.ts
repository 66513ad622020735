// Where a new terminal starts inside a repository: the branch prompt asks, one at a time.
import { create } from "zustand";
import { call } from "../ipc";
import { selectCurrentWorkspace, useWorkspaceStore } from "../workspaces/workspaceStore";
import { sameRepoRoot } from "./branchLogic";

export type PromptReason = "tab" | "split" | "revive";

export interface PromptRequest {
  cwd: string;
  reason: PromptReason;
  workspacePath: string | null;
}

interface BranchPromptState {
  request: PromptRequest | null;
  settle: ((cwd: string | null) => void) | null;
}

/** The prompt on screen, if any; `BranchPrompt` renders it and settles it. */
export const useBranchPromptStore = create<BranchPromptState>()(() => ({ request: null, settle: null }));

let inFlight = false;

async function repoRoot(path: string): Promise<string | null | undefined> {
  try {
    const root = await call("git_repo_root", { path });
    return typeof root === "string" && root !== "" ? root : null;
  } catch {
    return undefined;
  }
}

/**
 * The folder for a new terminal at `cwd`, or null when the user cancelled or another
 * request is still being answered. Outside any repository the answer is `cwd` at once.
 */
export async function requestTerminalCwd({ cwd, reason }: { cwd: string; reason: PromptReason }): Promise<string | null> {
  if (inFlight) return null;
  inFlight = true;
  try {
    const root = await repoRoot(cwd);
    if (root === null) return cwd;
    // A worktree is made beside the repository that `workspacePath` names. When that is not
    // the repository of `cwd`, whose branches the prompt lists, the workspace's folder is
    // left out so the worktree lands in the repository the user chose from.
    let workspacePath = selectCurrentWorkspace(useWorkspaceStore.getState())?.path ?? null;
    if (workspacePath !== null) {
      const wsRoot = await repoRoot(workspacePath);
      if (!root || !wsRoot || !sameRepoRoot(root, wsRoot)) workspacePath = null;
    }
    return await new Promise<string | null>((resolve) => {
      useBranchPromptStore.setState({
        request: { cwd, reason, workspacePath },
        settle: (answer) => {
          useBranchPromptStore.setState({ request: null, settle: null });
          resolve(answer);
        },
      });
    });
  } finally {
    inFlight = false;
  }
}

export const completeBranchPrompt = (cwd: string) => useBranchPromptStore.getState().settle?.(cwd);
export const cancelBranchPrompt = () => useBranchPromptStore.getState().settle?.(null);

export function resetBranchPromptForTests(): void {
  inFlight = false;
  useBranchPromptStore.setState({ request: null, settle: null });
}
