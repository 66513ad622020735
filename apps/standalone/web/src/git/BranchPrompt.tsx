// Asked before a new terminal starts inside a repository: the same folder, an existing
// branch (in its worktree), or a new branch in a new worktree.
import "../ui/forms.css";
import "./git.css";
import * as Dialog from "@radix-ui/react-dialog";
import { GitBranch, Loader2, Plus, RefreshCw, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { toast } from "sonner";
import { showErrorToast } from "../ui/errorToast";
import {
  baseName,
  displayHomePath,
  filterBranches,
  isActiveWorktree,
  sortBranches,
  worktreeFolderPreview,
  worktreesByBranch,
} from "./branchLogic";
import { errorText } from "../ipc";
import { canStart, loadPromptData, prepareTerminalFolder, type BranchChoice, type PromptData } from "./branchPrompt";
import type { PromptRequest } from "./requestTerminalCwd";

export interface BranchPromptProps {
  request: PromptRequest | null;
  activePaths: string[];
  onCancel(): void;
  onComplete(cwd: string): void;
}

const TITLES: Record<PromptRequest["reason"], string> = {
  tab: "New Terminal",
  split: "New Split Terminal",
  revive: "Start New Shell",
};

const EMPTY: PromptData = { status: null, branches: [], worktrees: [], error: null };

function Radio({ on }: { on: boolean }) {
  return <span className={`corvel-bp-radio${on ? " corvel-bp-radio--on" : ""}`} aria-hidden />;
}

export function BranchPrompt({ request, activePaths, onCancel, onComplete }: BranchPromptProps) {
  const [data, setData] = useState<PromptData>(EMPTY);
  const [loading, setLoading] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState("");
  const [newBranch, setNewBranch] = useState("");
  const [choice, setChoice] = useState<BranchChoice>({ kind: "same" });
  const token = useRef(0);
  const completeRef = useRef(onComplete);
  completeRef.current = onComplete;

  const load = useCallback(async (req: PromptRequest) => {
    const mine = ++token.current;
    setLoading(true);
    setError(null);
    const result = await loadPromptData(req.cwd);
    if (mine !== token.current) return;
    if ("complete" in result) {
      completeRef.current(result.complete);
      return;
    }
    setData(result);
    setError(result.error);
    setLoading(false);
  }, []);

  useEffect(() => {
    if (!request) {
      token.current++;
      return;
    }
    setData(EMPTY);
    setFilter("");
    setNewBranch("");
    setChoice({ kind: "same" });
    setSubmitting(false);
    void load(request);
  }, [request, load]);

  const branches = useMemo(() => filterBranches(sortBranches(data.branches), filter), [data.branches, filter]);
  const byBranch = useMemo(() => worktreesByBranch(data.worktrees), [data.worktrees]);

  if (!request) return null;
  const cwdName = baseName(request.cwd);
  const startable = !loading && !submitting && canStart(choice, newBranch);

  const start = async () => {
    if (!canStart(choice, newBranch)) return;
    setSubmitting(true);
    setError(null);
    try {
      const { cwd, note } = await prepareTerminalFolder(request, choice, newBranch);
      if (note) toast.success(note);
      onComplete(cwd);
    } catch (e) {
      const text = errorText(e);
      setError(text);
      showErrorToast(text);
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <Dialog.Root open>
      <Dialog.Portal>
        <Dialog.Overlay className="corvel-dialog-overlay corvel-bp-overlay" />
        <Dialog.Content
          className="corvel-dialog corvel-bp"
          aria-describedby="corvel-bp-desc"
          onOpenAutoFocus={(e) => {
            // The dialog itself takes the focus, so no button looks pressed while it loads.
            e.preventDefault();
            (e.currentTarget as HTMLElement | null)?.focus();
          }}
          onEscapeKeyDown={(e) => e.preventDefault()}
          onPointerDownOutside={(e) => e.preventDefault()}
          onInteractOutside={(e) => e.preventDefault()}
        >
          <header className="corvel-bp-head">
            <GitBranch size={16} className="corvel-bp-head-icon" aria-hidden />
            <div className="corvel-bp-head-text">
              <Dialog.Title className="corvel-dialog-title">{TITLES[request.reason]}</Dialog.Title>
              <Dialog.Description id="corvel-bp-desc" className="corvel-dialog-sub">
                Choose branch context for {cwdName}
              </Dialog.Description>
            </div>
            <button type="button" className="corvel-iconbtn" aria-label="Close branch prompt" onClick={onCancel}>
              <X size={16} />
            </button>
          </header>

          {loading ? (
            <div className="corvel-bp-loading">
              <Loader2 size={16} className="corvel-spin" aria-hidden />
              Loading branches...
            </div>
          ) : (
            <div className="corvel-bp-body">
              {error && (
                <div className="corvel-error-box" role="alert">
                  {error}
                </div>
              )}
              <button
                type="button"
                className={`corvel-bp-choice${choice.kind === "same" ? " corvel-bp-choice--on" : ""}`}
                aria-pressed={choice.kind === "same"}
                onClick={() => setChoice({ kind: "same" })}
              >
                <span className="corvel-bp-choice-text">
                  <span className="corvel-bp-choice-title">Same folder</span>
                  <span className="corvel-bp-choice-line">
                    Continue in {data.status?.branch || "current branch"} from {cwdName}.
                  </span>
                </span>
                <Radio on={choice.kind === "same"} />
              </button>

              <section className="corvel-bp-section" aria-labelledby="corvel-bp-branch">
                <div className="corvel-bp-section-head">
                  <h3 id="corvel-bp-branch" className="corvel-bp-section-title">Branch</h3>
                  <button type="button" className="corvel-bp-iconbtn" title="Refresh" aria-label="Refresh" onClick={() => void load(request)}>
                    <RefreshCw size={13} />
                  </button>
                </div>
                <input
                  className="corvel-input"
                  placeholder="Filter branches"
                  aria-label="Filter branches"
                  spellCheck={false}
                  value={filter}
                  onChange={(e) => setFilter(e.target.value)}
                />
                <div className="corvel-bp-list">
                  {branches.length === 0 ? (
                    <p className="corvel-bp-empty">No branches found.</p>
                  ) : (
                    branches.map((b) => {
                      const wt = byBranch.get(b.name);
                      const on = choice.kind === "existing" && choice.branch === b.name;
                      const line = wt ? displayHomePath(wt.path) : b.current ? "current folder" : "creates a worktree if needed";
                      return (
                        <button
                          key={b.name}
                          type="button"
                          className={`corvel-bp-choice corvel-bp-branch${on ? " corvel-bp-choice--on" : ""}`}
                          aria-pressed={on}
                          onClick={() => setChoice({ kind: "existing", branch: b.name })}
                        >
                          <span className={`corvel-bp-dot${b.current ? " corvel-bp-dot--current" : ""}`} aria-hidden />
                          <span className="corvel-bp-choice-text">
                            <span className="corvel-bp-choice-title">
                              <span className="corvel-bp-name">{b.name}</span>
                              {wt && <span className="corvel-bp-tag">worktree</span>}
                              {wt && isActiveWorktree(wt.path, activePaths) && <span className="corvel-bp-tag corvel-bp-tag--accent">active</span>}
                              {wt?.dirty && <span className="corvel-bp-tag corvel-bp-tag--warn">dirty</span>}
                            </span>
                            <span className="corvel-bp-choice-line" title={wt?.path}>{line}</span>
                          </span>
                          <Radio on={on} />
                        </button>
                      );
                    })
                  )}
                </div>
              </section>

              <section className="corvel-bp-section" aria-labelledby="corvel-bp-new">
                <div className="corvel-bp-section-head">
                  <h3 id="corvel-bp-new" className="corvel-bp-section-title">
                    <Plus size={13} aria-hidden /> New branch
                  </h3>
                </div>
                <input
                  className={`corvel-input${choice.kind === "new" ? " corvel-bp-input--on" : ""}`}
                  placeholder="feature/new-work"
                  aria-label="New branch"
                  spellCheck={false}
                  value={newBranch}
                  onFocus={() => setChoice({ kind: "new" })}
                  onChange={(e) => {
                    setNewBranch(e.target.value);
                    setChoice({ kind: "new" });
                  }}
                  onKeyDown={(e) => {
                    if (e.key === "Enter" && startable) void start();
                  }}
                />
                <p className="corvel-bp-note">
                  {newBranch.trim() === ""
                    ? "Creates from current HEAD."
                    : `Folder: ${worktreeFolderPreview(data.status?.repo_root ?? null, request.workspacePath, request.cwd, newBranch)}`}
                </p>
              </section>
            </div>
          )}

          <footer className="corvel-dialog-foot">
            <button type="button" className="corvel-btn" disabled={submitting} onClick={onCancel}>
              Cancel
            </button>
            <button type="button" className="corvel-btn corvel-btn--primary corvel-bp-go" disabled={!startable} onClick={() => void start()}>
              {submitting && <Loader2 size={14} className="corvel-spin" aria-hidden />}
              Start terminal
            </button>
          </footer>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
