// The source-control side panel: change lists, commit box, pull and push, and worktrees.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { toast } from "sonner";
import { showErrorToast } from "../ui/errorToast";
import { Download, GitBranch, Loader2, Minus, Plus, RefreshCw, SquareTerminal, Trash2, Undo2, Upload, X } from "lucide-react";
import { startAction } from "../ui/actions";
import { call, listen, GIT_STATUS_CHANGED, errorText, type CommandArgs } from "../ipc";
import { currentPlatformIsMac } from "../ui/keys";
import { EDITOR_FAILED } from "../editor/editorStore";
import { confirmAction } from "../ui/nativeDialog";
import { isActiveWorktree } from "./branchLogic";
import {
  badge,
  canCommit,
  createLatestOnly,
  diffTargetOf,
  fileName,
  folderOf,
  isUntracked,
  loadChangeLists,
  splitChanges,
  tildePath,
  worktreeLabel,
  type ChangeLists,
  type DiffTarget,
  type GitChange,
} from "./changes";
import { DiffModal } from "./DiffModal";
import { toPageGitStatus } from "../gitstatus/gitStatusCache";
import type { GitWorktree } from "./types";
import { useGitStatus } from "../gitstatus/useGitStatus";
import "../ui/forms.css";
import "../editor/editor.css";
import "./sourceControl.css";

type RepoOperation = "git_stage" | "git_stage_all" | "git_unstage" | "git_unstage_all" | "git_discard" | "git_commit_staged" | "git_pull_ff" | "git_push" | "git_worktree_remove";
type BusyKey = "stage" | "stage-all" | "unstage" | "unstage-all" | "discard" | "commit" | "pull" | "push" | "worktree";

/** What a control shows while the run it started goes on. */
const Pending = ({ size = 13 }: { size?: number }) => <Loader2 size={size} className="corvel-spin" aria-hidden />;

interface Props {
  cwd: string | null;
  activePaths: string[];
  onClose: () => void;
  onOpenTerminalAt: (path: string) => void;
}

function ChangeRow(props: {
  change: GitChange;
  letter: string | null;
  onOpen(): void;
  actions: RowAction[];
  disabled: boolean;
}) {
  const { change, letter, onOpen, actions, disabled } = props;
  const b = badge(letter);
  const name = fileName(change.path);
  const folder = folderOf(change.path);
  return (
    <li className="corvel-sc-row">
      <button type="button" className="corvel-sc-row-main" title={`Open diff for ${change.path}`} onClick={onOpen}>
        <span className={`corvel-sc-badge is-${b.tone}`}>{b.text}</span>
        <span className="corvel-sc-name">{name}</span>
        {folder && <span className="corvel-sc-folder">{folder}</span>}
      </button>
      <span className="corvel-sc-actions">
        {actions.map((a) => (
          <button key={a.label} type="button" className="corvel-iconbtn corvel-sc-act" aria-label={a.label} title={a.label} onClick={a.run} disabled={disabled}>
            {a.icon}
          </button>
        ))}
      </span>
    </li>
  );
}

interface RowAction {
  label: string;
  icon: React.ReactNode;
  run(): void;
}

// One list of changes under its heading; not shown when empty. Memoised with stable inputs, so
// typing a commit message does not redraw a long list.
const ChangeSection = memo(function ChangeSection(props: {
  heading: string;
  link: string;
  onLink(): void;
  changes: GitChange[];
  disabled: boolean;
  /** The link's own run goes on. */
  pending: boolean;
  row(c: GitChange): { letter: string | null; onOpen(): void; actions: RowAction[] };
}) {
  const { heading, link, onLink, changes, disabled, pending, row } = props;
  if (changes.length === 0) return null;
  return (
    <section className="corvel-sc-section">
      <h3 className="corvel-sc-head">
        <span>
          {heading} / {changes.length}
        </span>
        <button type="button" className="corvel-sc-link" disabled={disabled} aria-busy={pending} onClick={onLink}>
          {pending && <Pending size={11} />}
          {link}
        </button>
      </h3>
      <ul className="corvel-sc-list">
        {changes.map((c) => (
          <ChangeRow key={c.path} change={c} disabled={disabled} {...row(c)} />
        ))}
      </ul>
    </section>
  );
});

function WorktreeRow(props: { w: GitWorktree; active: boolean; busy: boolean; onOpen(): void; onRemove(): void }) {
  const { w, active, busy, onOpen, onRemove } = props;
  const label = worktreeLabel(w);
  return (
    <li className="corvel-sc-row">
      <button type="button" className="corvel-sc-row-main corvel-sc-wt" title={`Open a terminal at ${w.path}`} onClick={onOpen}>
        {active ? <span className="corvel-sc-live" aria-label="Active" /> : <GitBranch size={13} aria-hidden className="corvel-sc-wt-icon" />}
        <span className="corvel-sc-name">{label}</span>
        {w.primary && <span className="corvel-bp-tag">main</span>}
        {w.dirty && <span className="corvel-sc-dot" aria-label="Uncommitted changes" title="Uncommitted changes" />}
        <span className="corvel-sc-folder">{tildePath(w.path)}</span>
      </button>
      <span className="corvel-sc-actions is-shown">
        <button type="button" className="corvel-iconbtn corvel-sc-act" aria-label={`Open terminal at ${label}`} title="Open terminal here" onClick={onOpen}>
          <SquareTerminal size={13} />
        </button>
        {!w.primary && (
          <button
            type="button"
            className="corvel-iconbtn corvel-sc-act"
            aria-label={`Remove worktree for ${label}`}
            title={active ? "Close its terminals first, then remove" : "Remove worktree"}
            disabled={busy || active}
            onClick={onRemove}
          >
            <Trash2 size={13} />
          </button>
        )}
      </span>
    </li>
  );
}

export function SourceControlPanel({ cwd, activePaths, onClose, onOpenTerminalAt }: Props) {
  const status = useGitStatus(cwd);
  const root = status.repoRoot;
  const [lists, setLists] = useState<ChangeLists>({ changes: [], worktrees: [] });
  const [loaded, setLoaded] = useState(false);
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState<BusyKey | null>(null);
  const [target, setTarget] = useState<DiffTarget | null>(null);
  const busyRef = useRef<BusyKey | null>(null);

  const applyLatest = useMemo(
    () =>
      createLatestOnly<ChangeLists & { root: string | null }>((v) => {
        setLists(v);
        setLoaded(v.root !== null);
      }),
    [],
  );
  const refresh = useCallback(() => {
    void applyLatest(async () => (root ? { ...(await loadChangeLists(root)), root } : { changes: [], worktrees: [], root: null }));
  }, [root, applyLatest]);

  useEffect(() => {
    setLoaded(false);
    refresh();
  }, [refresh]);

  useEffect(() => {
    if (!root) return;
    let alive = true;
    let stop: (() => void) | null = null;
    listen<unknown>(GIT_STATUS_CHANGED, ({ payload }) => {
      if (toPageGitStatus(payload).repoRoot === root) refresh();
    }).then(
      (un) => (alive ? (stop = un) : un()),
      () => undefined,
    );
    return () => {
      alive = false;
      stop?.();
    };
  }, [root, refresh]);

  const { staged, unstaged } = useMemo(() => splitChanges(lists.changes), [lists.changes]);

  const operate = useCallback(
    async <N extends RepoOperation>(key: BusyKey, cmd: N, args: Partial<CommandArgs<N>>, success?: string, after?: () => void) => {
      if (busyRef.current !== null || !root) return;
      busyRef.current = key;
      setBusy(key);
      try {
        await call<RepoOperation>(cmd, { path: root, ...args } as CommandArgs<RepoOperation>);
        after?.();
        if (success) toast.success(success);
        refresh();
      } catch (e) {
        showErrorToast(errorText(e, EDITOR_FAILED));
      } finally {
        busyRef.current = null;
        setBusy(null);
      }
    },
    [root, refresh],
  );

  const discard = async (c: GitChange) => {
    if (isUntracked(c)) {
      toast.info("Untracked files are not discarded from here. Delete the file explicitly if you mean it.");
      return;
    }
    if (busyRef.current !== null) return;
    if (!(await confirmAction(`Discard changes in ${c.path}? This cannot be undone.`, "Discard changes", "Discard"))) return;
    await operate("discard", "git_discard", { files: [c.path] }, `Discarded changes in ${fileName(c.path)}`);
  };

  const removeWorktree = async (w: GitWorktree) => {
    if (w.primary || busyRef.current !== null) return;
    const label = worktreeLabel(w);
    const text = w.dirty
      ? `The worktree for ${label} has uncommitted changes. Remove it anyway? Uncommitted work will be lost.`
      : `Remove the worktree for ${label} at ${w.path}? The branch itself is kept.`;
    if (!(await confirmAction(text, "Remove worktree", "Remove"))) return;
    await operate("worktree", "git_worktree_remove", { path: w.path }, `Removed worktree for ${label}`);
  };

  const discardRef = useRef(discard);
  discardRef.current = discard;
  const stageAll = useCallback(() => void operate("stage-all", "git_stage_all", {}), [operate]);
  const unstageAll = useCallback(() => void operate("unstage-all", "git_unstage_all", {}), [operate]);
  const stagedRow = useCallback(
    (c: GitChange) => ({
      letter: c.index_status,
      onOpen: () => root && setTarget(diffTargetOf(root, c, true)),
      actions: [{ label: `Unstage ${fileName(c.path)}`, icon: <Minus size={13} />, run: () => void operate("unstage", "git_unstage", { files: [c.path] }) }],
    }),
    [root, operate],
  );
  const unstagedRow = useCallback(
    (c: GitChange) => ({
      letter: c.worktree_status ?? c.index_status,
      onOpen: () => root && setTarget(diffTargetOf(root, c, false)),
      actions: [
        { label: `Discard changes in ${fileName(c.path)}`, icon: <Undo2 size={13} />, run: () => void discardRef.current(c) },
        { label: `Stage ${fileName(c.path)}`, icon: <Plus size={13} />, run: () => void operate("stage", "git_stage", { files: [c.path] }) },
      ],
    }),
    [root, operate],
  );

  const commitOk = canCommit(staged.length, message, busy);
  const commit = () => {
    if (!commitOk) return;
    void operate("commit", "git_commit_staged", { message }, `Committed on ${status.branch ?? "branch"}`, () => setMessage(""));
  };

  const disabled = busy !== null;
  return (
    <aside className="corvel-sc" aria-label="Source control">
      <header className="corvel-side-head">
        <span className="corvel-side-title">Source control</span>
        <span className="corvel-side-tools">
          <button type="button" className="corvel-iconbtn" aria-label="Refresh changes" title="Refresh" onClick={refresh}>
            <RefreshCw size={14} />
          </button>
          <button type="button" className="corvel-iconbtn" aria-label="Close source control" title="Close" onClick={onClose}>
            <X size={14} />
          </button>
        </span>
      </header>
      {!root ? (
        <p className="corvel-side-empty">The active directory is not inside a Git repository.</p>
      ) : (
        <div className="corvel-sc-body">
          <div className="corvel-sc-branch">
            <GitBranch size={14} aria-hidden className="corvel-sc-branch-icon" />
            <span className="corvel-sc-branch-name" title={status.branch ?? undefined}>
              {status.branch ?? "detached"}
            </span>
            <button
              type="button"
              className="corvel-iconbtn corvel-sc-sync"
              title={`Pull (behind ${status.behind})`}
              aria-label={`Pull, ${status.behind} behind`}
              disabled={disabled}
              aria-busy={busy === "pull"}
              onClick={() => void operate("pull", "git_pull_ff", {}, "Pulled (fast-forward)")}
            >
              {busy === "pull" ? <Pending /> : <Download size={13} />}
              {status.behind > 0 && <span>{status.behind}</span>}
            </button>
            <button
              type="button"
              className="corvel-iconbtn corvel-sc-sync"
              title={`Push (ahead ${status.ahead})`}
              aria-label={`Push, ${status.ahead} ahead`}
              disabled={disabled}
              aria-busy={busy === "push"}
              onClick={() => void operate("push", "git_push", {}, "Pushed")}
            >
              {busy === "push" ? <Pending /> : <Upload size={13} />}
              {status.ahead > 0 && <span>{status.ahead}</span>}
            </button>
          </div>
          <div className="corvel-sc-commit">
            <textarea
              rows={2}
              aria-label="Commit message"
              className="corvel-sc-message"
              placeholder={`Commit message (${staged.length} staged)`}
              value={message}
              onChange={(e) => setMessage(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) {
                  e.preventDefault();
                  commit();
                }
              }}
            />
            <button type="button" className="corvel-btn corvel-btn--primary corvel-sc-commit-btn" title={`Commit staged changes (${currentPlatformIsMac() ? "Cmd" : "Ctrl"}+Enter)`} disabled={!commitOk} onClick={commit}>
              {busy === "commit" ? "Committing…" : staged.length > 0 ? `Commit (${staged.length})` : "Commit"}
            </button>
          </div>
          <ChangeSection heading="Staged" link="Unstage all" onLink={unstageAll} changes={staged} disabled={disabled} pending={busy === "unstage-all"} row={stagedRow} />
          <ChangeSection heading="Changes" link="Stage all" onLink={stageAll} changes={unstaged} disabled={disabled} pending={busy === "stage-all"} row={unstagedRow} />
          {loaded && lists.changes.length === 0 && <p className="corvel-sc-clean">Working tree clean</p>}
          {lists.worktrees.length > 0 && (
            <section className="corvel-sc-section">
              <h3 className="corvel-sc-head">
                <span>Worktrees / {lists.worktrees.length}</span>
                <button type="button" className="corvel-sc-link" title="Open a terminal on another branch (creates a worktree)" onClick={() => startAction("newBranchTerminal")}>
                  New branch…
                </button>
              </h3>
              <ul className="corvel-sc-list">
                {lists.worktrees.map((w) => (
                  <WorktreeRow
                    key={w.path}
                    w={w}
                    active={isActiveWorktree(w.path, activePaths)}
                    busy={disabled}
                    onOpen={() => onOpenTerminalAt(w.path)}
                    onRemove={() => void removeWorktree(w)}
                  />
                ))}
              </ul>
            </section>
          )}
        </div>
      )}
      {target && <DiffModal target={target} onClose={() => setTarget(null)} />}
    </aside>
  );
}
