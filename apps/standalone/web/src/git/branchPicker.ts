// The status bar's branch switch, apart from its view.
import { call, errorText } from "../ipc";
import { toBranchEntries } from "./branchLogic";
import type { GitBranch } from "./types";

export const DIRTY_SWITCH_TEXT = "Working tree dirty — commit or stash first";

/** The local branches of `cwd`'s repository; a failure reads as none. */
export async function loadBranches(cwd: string): Promise<GitBranch[]> {
  try {
    return toBranchEntries(await call("git_branches", { path: cwd }));
  } catch {
    return [];
  }
}

export type SwitchOutcome =
  | { kind: "unchanged" }
  | { kind: "refused"; message: string }
  | { kind: "switched"; message: string }
  | { kind: "failed"; message: string };

/** Switches to `branch` unless it is the current one or the working tree has changes. */
export async function switchBranch(cwd: string, branch: GitBranch, dirty: boolean): Promise<SwitchOutcome> {
  if (branch.current) return { kind: "unchanged" };
  if (dirty) return { kind: "refused", message: DIRTY_SWITCH_TEXT };
  try {
    await call("git_checkout", { path: cwd, branch: branch.name });
    return { kind: "switched", message: `Switched to ${branch.name}` };
  } catch (e) {
    return { kind: "failed", message: errorText(e, "checkout failed") };
  }
}
