// Git records as the native git commands reply them.

export interface GitStatus {
  repo_root: string | null;
  branch: string | null;
  dirty: boolean;
  ahead: number;
  behind: number;
}

export interface GitBranch {
  name: string;
  current: boolean;
  upstream: string | null;
}

export interface GitWorktree {
  path: string;
  branch: string | null;
  head: string | null;
  dirty: boolean;
  primary: boolean;
  detached: boolean;
  bare: boolean;
}

export interface PreparedWorktree {
  cwd: string;
  branch: string | null;
  created: boolean;
  reused: boolean;
  worktree_path: string;
  repo_root: string;
}
