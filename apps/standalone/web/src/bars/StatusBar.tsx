// The bottom bar: the active directory, the agent of the active tab, the branch and the
// runtime-version hint.
import "./bars.css";
import { EyeOff, Folder, GitBranch, SquareTerminal } from "lucide-react";
import { BranchPicker } from "../git/BranchPicker";
import { AGENT_PILLS, shortCwd, type AgentKey } from "./barsLogic";

export interface StatusBarProps {
  cwd: string | null;
  workspaceName: string | null;
  branch: string | null;
  dirty: boolean;
  ahead: number;
  behind: number;
  /** The repository root of `cwd`: null outside a repository, undefined while unknown. */
  repoRoot: string | null | undefined;
  /** The repository's watch misses folders, so its status may lag behind. */
  watchPartial?: boolean;
  agentKind: AgentKey | null;
  languageHint: string | null;
  onCwdClick(): void;
  onBranchSwitched?(): void;
}

export const WATCH_PARTIAL_TITLE =
  "Some folders of this repository are not watched: the system's limit of file watches (fs.inotify.max_user_watches) is reached. Changes there show only once something else in the repository changes.";

export function StatusBar(p: StatusBarProps) {
  const pill = p.agentKind ? AGENT_PILLS[p.agentKind] : null;
  return (
    <footer className="corvel-statusbar" role="status" data-testid="statusbar">
      <button type="button" className="corvel-status-cwd" title={p.cwd ?? undefined} onClick={p.onCwdClick}>
        <Folder size={13} strokeWidth={1.8} aria-hidden />
        {p.workspaceName && <strong>{p.workspaceName}</strong>}
        <span className="corvel-status-path">{shortCwd(p.cwd)}</span>
      </button>
      <div className="corvel-status-right">
        {pill && (
          <span className="corvel-status-pill" data-agent={p.agentKind} style={{ color: pill.color, background: pill.background }}>
            <SquareTerminal size={12} strokeWidth={1.8} aria-hidden />
            {pill.label}
          </span>
        )}
        {p.branch && p.cwd ? (
          <BranchPicker current={p.branch} dirty={p.dirty} cwd={p.cwd} ahead={p.ahead} behind={p.behind} onSwitched={p.onBranchSwitched} />
        ) : (
          p.repoRoot === null && (
            <span className="corvel-status-pill corvel-status-muted">
              <GitBranch size={12} strokeWidth={1.8} aria-hidden />
              no repo
            </span>
          )
        )}
        {p.watchPartial && p.branch && (
          <span className="corvel-status-pill corvel-status-warn" title={WATCH_PARTIAL_TITLE}>
            <EyeOff size={12} strokeWidth={1.8} aria-hidden />
            partly watched
          </span>
        )}
        {p.languageHint && <span className="corvel-status-pill">{p.languageHint}</span>}
      </div>
    </footer>
  );
}
