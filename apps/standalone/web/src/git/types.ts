// Git records as the native git commands reply them. The records a command replies are
// declared (and checked) with the command in the page's command table.

export type { GitStatus, GitWorktree, PreparedWorktree } from "../ipc/commands";

export interface GitBranch {
  name: string;
  current: boolean;
  upstream: string | null;
}
