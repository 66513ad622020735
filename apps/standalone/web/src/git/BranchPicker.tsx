// The status bar's branch pill and its list of local branches.
import "../ui/forms.css";
import "./git.css";
import { ArrowDown, ArrowUp, GitBranch, Loader2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { showErrorToast } from "../ui/errorToast";
import { GIT_STATUS_CHANGED, listen } from "../ipc";
import { filterBranches } from "./branchLogic";
import { loadBranches, switchBranch } from "./branchPicker";
import type { GitBranch as Branch } from "./types";

export interface BranchPickerProps {
  current: string;
  dirty: boolean;
  cwd: string;
  ahead?: number;
  behind?: number;
  onSwitched?(): void;
}

export function BranchPicker({ current, dirty, cwd, ahead = 0, behind = 0, onSwitched }: BranchPickerProps) {
  const [open, setOpen] = useState(false);
  // The branch being switched to: its option and the pill show the run, and nothing else
  // starts until it ends (the ref holds before the next render does).
  const [switching, setSwitching] = useState<string | null>(null);
  const switchingRef = useRef<string | null>(null);
  const busy = switching !== null;
  const [filter, setFilter] = useState("");
  const [branches, setBranches] = useState<Branch[]>([]);
  const root = useRef<HTMLDivElement>(null);
  const filterRef = useRef<HTMLInputElement>(null);

  const reload = useCallback(() => {
    if (!cwd) return;
    void loadBranches(cwd).then(setBranches);
  }, [cwd]);

  // The list follows the open state, and every status change of any repository.
  useEffect(() => {
    if (!open) {
      setBranches([]);
      return;
    }
    reload();
    let unlisten: (() => void) | null = null;
    let gone = false;
    listen(GIT_STATUS_CHANGED, reload).then(
      (u) => (gone ? u() : (unlisten = u)),
      () => {},
    );
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      gone = true;
      unlisten?.();
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, reload]);

  if (!current) return null;

  const toggle = () => {
    if (open) return setOpen(false);
    setFilter("");
    setOpen(true);
    setTimeout(() => filterRef.current?.focus(), 0);
  };

  const choose = async (b: Branch) => {
    if (!cwd) return;
    if (b.current) return setOpen(false);
    if (dirty) {
      setOpen(false);
      return void switchBranch(cwd, b, true).then((o) => "message" in o && showErrorToast(o.message));
    }
    if (switchingRef.current !== null) return;
    switchingRef.current = b.name;
    setSwitching(b.name);
    try {
      const outcome = await switchBranch(cwd, b, false);
      if (outcome.kind === "switched") {
        toast.success(outcome.message);
        setOpen(false);
        onSwitched?.();
        reload();
      } else if (outcome.kind === "failed") {
        showErrorToast(outcome.message);
      }
    } finally {
      switchingRef.current = null;
      setSwitching(null);
    }
  };

  const shown = filterBranches(branches, filter);
  return (
    <div className="corvel-bpick" ref={root}>
      <button
        type="button"
        className="corvel-bpick-pill"
        title={dirty ? "Working tree dirty" : "Switch branch"}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-busy={busy}
        disabled={busy}
        onClick={toggle}
      >
        {busy ? <Loader2 size={12} className="corvel-spin" aria-hidden /> : <GitBranch size={12} aria-hidden />}
        <span className="corvel-bpick-name">{current}</span>
        {dirty && <span className="corvel-bpick-dirty" role="img" aria-label="dirty working tree" title="Uncommitted changes" />}
        {ahead > 0 && (
          <span className="corvel-bpick-count" title={`${ahead} ahead`}>
            <ArrowUp size={10} aria-hidden />
            {ahead}
          </span>
        )}
        {behind > 0 && (
          <span className="corvel-bpick-count" title={`${behind} behind`}>
            <ArrowDown size={10} aria-hidden />
            {behind}
          </span>
        )}
      </button>
      {open && (
        <div className="corvel-bpick-pop">
          <input
            ref={filterRef}
            className="corvel-bpick-filter"
            placeholder="Filter branches…"
            aria-label="Filter branches"
            spellCheck={false}
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
          />
          <div className="corvel-bpick-list" role="listbox" aria-label="Branches">
            {shown.length === 0 ? (
              <div className="corvel-bpick-empty">No branches</div>
            ) : (
              shown.map((b) => (
                <button
                  key={b.name}
                  type="button"
                  role="option"
                  aria-selected={b.current}
                  className="corvel-bpick-option"
                  disabled={busy}
                  aria-busy={switching === b.name}
                  onClick={() => void choose(b)}
                >
                  {switching === b.name ? (
                    <Loader2 size={12} className="corvel-spin" aria-hidden />
                  ) : (
                    <span className={`corvel-bp-dot${b.current ? " corvel-bp-dot--current" : ""}`} aria-hidden />
                  )}
                  <span className="corvel-bpick-option-name">{b.name}</span>
                  {b.upstream && <span className="corvel-bpick-upstream">{b.upstream}</span>}
                </button>
              ))
            )}
          </div>
        </div>
      )}
    </div>
  );
}
