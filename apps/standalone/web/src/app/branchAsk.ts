// Asking for the folder of a new tab or split: a repository may want a branch first. Only one
// prompt is open at a time; a request that comes while one waits gets nothing at once.
export interface BranchRequest {
  cwd: string;
  reason: "tab" | "split";
}

export interface BranchAskDeps {
  repoRoot(cwd: string): Promise<string | null>;
  // Opens the prompt; resolves with the chosen folder, or null when cancelled.
  prompt(request: BranchRequest): Promise<string | null>;
}

export function createBranchAsker(deps: BranchAskDeps): (request: BranchRequest) => Promise<string | null> {
  let waiting = false;
  return async (request) => {
    if (waiting) return null;
    waiting = true;
    try {
      let root: string | null | undefined;
      try {
        root = await deps.repoRoot(request.cwd);
      } catch {
        root = undefined; // cannot tell: ask as for a repository
      }
      if (root === null) return request.cwd;
      return await deps.prompt(request);
    } finally {
      waiting = false;
    }
  };
}
