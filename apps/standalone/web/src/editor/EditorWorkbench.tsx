// The editor tabs and the code editor above the terminal area, while the current workspace
// has open files.
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { AlertTriangle, FileCode, Save, X } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { appShortcuts, currentPlatformIsMac, isSaveShortcut } from "../ui/keys";
import { GIT_STATUS_CHANGED, listen } from "../ipc";
import { editorSave } from "./saveTarget";
import type { Customization } from "../settings/customization";
import { confirmAction } from "../ui/nativeDialog";
import type { WorkspaceRecord } from "../workspaces/workspaceLogic";
import { CONFLICT_ERROR, DELETED_ERROR, SAVE_ANEW_LABEL, isDirty, useEditorStore, type Buffer } from "./editorStore";
import { configureMonacoTheme, getMonaco } from "./monaco";
import { createRestoreTimer } from "./restoreTimer";
import "./editor.css";

const CodeEditor = lazy(() => getMonaco().then(() => import("./CodeEditor")));

const EMPTY: string[] = [];
const EDITOR_MIN = 24;
const TERMINAL_MIN = 20;

interface Props {
  workspace: WorkspaceRecord | null;
  customization: Customization;
  terminal: React.ReactNode;
}

async function closeWithConfirm(b: Buffer) {
  const store = useEditorStore.getState();
  if (store.closeBuffer(b.id)) return;
  if (await confirmAction(`Discard unsaved changes in ${b.name}?`, "Unsaved changes", "Discard")) store.closeBuffer(b.id, true);
}

function EditorTab({ b, active, workspaceId }: { b: Buffer; active: boolean; workspaceId: string }) {
  const onCloseKey = (e: React.KeyboardEvent) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    e.stopPropagation();
    void closeWithConfirm(b);
  };
  return (
    <div
      className={`corvel-wb-tab${active ? " is-active" : ""}`}
      title={b.path}
      role="tab"
      aria-selected={active}
      aria-label={`${isDirty(b) ? "● " : ""}${b.name}`}
    >
      <button
        type="button"
        className="corvel-wb-tab-main"
        onClick={() => {
          const s = useEditorStore.getState();
          s.setActive(workspaceId, b.id);
          void s.followDisk(workspaceId, [b.id]);
        }}
      >
        <FileCode size={13} aria-hidden className="corvel-wb-tab-icon" />
        <span className="corvel-wb-tab-name">
          {isDirty(b) ? "● " : ""}
          {b.name}
        </span>
      </button>
      <span
        role="button"
        tabIndex={0}
        className="corvel-wb-tab-close"
        aria-label={`Close ${b.name}`}
        onClick={(e) => {
          e.stopPropagation();
          void closeWithConfirm(b);
        }}
        onKeyDown={onCloseKey}
      >
        <X size={12} />
      </span>
    </div>
  );
}

// A failed save keeps the editor and the user's text; the banner says why and offers both
// ways out, each of which takes the file's current stamp so that the next save can pass.
function SaveErrorBanner({ b }: { b: Buffer }) {
  const store = useEditorStore.getState();
  const reload = async () => {
    if (isDirty(b) && !(await confirmAction(`Replace your changes in ${b.name} with the file on disk?`, "Reload from disk", "Reload")))
      return;
    void store.reloadBuffer(b.id);
  };
  return (
    <div className="corvel-wb-banner" role="alert">
      <AlertTriangle size={14} aria-hidden />
      <span className="corvel-wb-banner-text">
        <strong>Could not save {b.name}.</strong> {b.saveError}
      </span>
      {b.saveError === DELETED_ERROR ? (
        <button type="button" className="corvel-btn corvel-btn--small" onClick={() => void store.recreateBuffer(b.id)} disabled={b.saving || b.loading}>
          {SAVE_ANEW_LABEL}
        </button>
      ) : (
        <button type="button" className="corvel-btn corvel-btn--small" onClick={() => void reload()} disabled={b.saving || b.loading}>
          Reload from disk
        </button>
      )}
      {b.saveError === CONFLICT_ERROR && (
        <button type="button" className="corvel-btn corvel-btn--small corvel-btn--danger" onClick={() => void store.overwriteBuffer(b.id)} disabled={b.saving || b.loading}>
          Overwrite
        </button>
      )}
    </div>
  );
}

function EditorBody({ b, customization }: { b: Buffer | null; customization: Customization }) {
  if (!b) return <div className="corvel-wb-placeholder">Select a file to edit.</div>;
  if (b.error !== null)
    return (
      <div className="corvel-wb-error" role="alert">
        <h3>Could not open {b.name}</h3>
        <p>{b.error}</p>
      </div>
    );
  if (b.loading && b.size === null) return <div className="corvel-wb-placeholder">Opening {b.name}...</div>;
  return (
    <>
      {b.saveError !== null && <SaveErrorBanner b={b} />}
      <div className="corvel-wb-monaco">
        <Suspense fallback={<div className="corvel-wb-placeholder">Opening {b.name}...</div>}>
          <CodeEditor buffer={b} customization={customization} />
        </Suspense>
      </div>
      <footer className="corvel-wb-foot">
        <span className="corvel-wb-foot-path">{b.path}</span>
        <span className={isDirty(b) ? "corvel-wb-foot-state is-dirty" : "corvel-wb-foot-state"}>{isDirty(b) ? "Unsaved" : "Saved"}</span>
      </footer>
    </>
  );
}

export default function EditorWorkbench({ workspace, customization, terminal }: Props) {
  const wsId = workspace?.id ?? "";
  const openIds = useEditorStore((s) => s.openBufferIdsByWorkspace[wsId] ?? EMPTY);
  const buffers = useEditorStore(useShallow((s) => openIds.map((id) => s.buffersById[id]).filter((b): b is Buffer => b !== undefined)));
  const activeId = useEditorStore((s) => s.activeBufferIdByWorkspace[wsId] ?? null);
  const active = buffers.find((b) => b.id === activeId) ?? null;
  const shown = workspace !== null && buffers.length > 0;

  // Reopen a workspace's files once it has stayed current for a moment.
  const wsRef = useRef(workspace);
  wsRef.current = workspace;
  const timer = useRef<ReturnType<typeof createRestoreTimer> | null>(null);
  if (!timer.current)
    timer.current = createRestoreTimer(() => {
      const w = wsRef.current;
      if (w) void useEditorStore.getState().restoreForWorkspace(w.id, w.path);
    });
  const restoreKey = workspace ? `${workspace.id}\n${workspace.path}` : null;
  useEffect(() => timer.current?.show(restoreKey), [restoreKey]);
  useEffect(() => () => timer.current?.dispose(), []);

  // Monaco is loaded once the workbench shows a file, not at start: evaluating its bundle holds
  // the page's thread for a good second on a loaded machine, and the restored panes' first
  // prompts and scrollback answers would wait behind it.
  useEffect(() => {
    if (!shown) return;
    configureMonacoTheme(customization).catch((e) => console.error("[corvel] failed to configure Monaco theme", e));
  }, [customization, shown]);

  // Clean tabs follow their files: when the window gets the focus back (the user was in
  // another program) and when git reports a change (a commit, a branch switch), shortly after.
  useEffect(() => {
    if (!shown) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const follow = () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        const w = wsRef.current;
        if (w) void useEditorStore.getState().followDisk(w.id);
      }, 250);
    };
    window.addEventListener("focus", follow);
    let stopped = false;
    let unlisten: (() => void) | null = null;
    listen(GIT_STATUS_CHANGED, follow).then(
      (u) => (stopped ? u() : (unlisten = u)),
      (e) => console.error("[corvel] git status listener failed", e),
    );
    return () => {
      stopped = true;
      clearTimeout(timer);
      window.removeEventListener("focus", follow);
      unlisten?.();
    };
  }, [shown]);

  // The active tab is always in view, also when the tabs overflow their row and the file was
  // opened from the explorer, the palette or a restore.
  const tabRow = useRef<HTMLDivElement>(null);
  useEffect(() => {
    tabRow.current?.querySelector(".corvel-wb-tab.is-active")?.scrollIntoView({ block: "nearest", inline: "nearest" });
  }, [activeId, buffers.length]);

  const editorPanel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!shown) return;
    const mac = currentPlatformIsMac();
    const activeWorkspace = () => {
      const w = wsRef.current;
      return w && useEditorStore.getState().activeBufferIdByWorkspace[w.id] ? w : null;
    };
    const onKey = (e: KeyboardEvent) => {
      const inEditor = e.target instanceof Node && !!editorPanel.current?.contains(e.target);
      if (!isSaveShortcut(e, mac, inEditor)) return;
      const w = activeWorkspace();
      if (!w) return;
      // Taken before a terminal sees it: there Ctrl+Shift+S would still stop the shell.
      e.preventDefault();
      e.stopPropagation();
      void useEditorStore.getState().saveActive(w.id);
    };
    window.addEventListener("keydown", onKey, true);
    // File ▸ Save, and its key where the window's menu takes it first.
    const offMenu = editorSave.fill(() => {
      const w = activeWorkspace();
      if (w) void useEditorStore.getState().saveActive(w.id);
    });
    return () => {
      window.removeEventListener("keydown", onKey, true);
      offMenu();
    };
  }, [shown]);

  const split = useRef<HTMLDivElement>(null);
  const [editorShare, setEditorShare] = useState(56);
  const startDrag = useCallback((e: React.PointerEvent) => {
    const box = split.current?.getBoundingClientRect();
    if (!box) return;
    e.preventDefault();
    const target = e.currentTarget as HTMLElement;
    target.setPointerCapture(e.pointerId);
    const move = (ev: PointerEvent) => {
      const pct = ((ev.clientY - box.top) / box.height) * 100;
      setEditorShare(Math.min(100 - TERMINAL_MIN, Math.max(EDITOR_MIN, pct)));
    };
    const up = () => {
      target.removeEventListener("pointermove", move);
      target.removeEventListener("pointerup", up);
    };
    target.addEventListener("pointermove", move);
    target.addEventListener("pointerup", up);
  }, []);
  const onDividerKey = (e: React.KeyboardEvent) => {
    const step = e.key === "ArrowUp" ? -4 : e.key === "ArrowDown" ? 4 : 0;
    if (step === 0) return;
    e.preventDefault();
    setEditorShare((v) => Math.min(100 - TERMINAL_MIN, Math.max(EDITOR_MIN, v + step)));
  };

  const saveDisabled = !active || active.loading || active.saving || active.error !== null;
  // The terminal area keeps its place in the tree whether or not the editor is shown, so
  // its panes are never remounted by opening or closing files.
  return (
    <div className="corvel-wb" ref={split}>
      {shown && (
        <div className="corvel-wb-editor" ref={editorPanel} style={{ flexBasis: `${editorShare}%` }}>
          <div className="corvel-wb-tabs" role="tablist" aria-label="Open files">
            <div className="corvel-wb-tablist" ref={tabRow}>
              {buffers.map((b) => (
                <EditorTab key={b.id} b={b} active={b.id === activeId} workspaceId={wsId} />
              ))}
            </div>
            <button
              type="button"
              className="corvel-btn corvel-btn--small corvel-wb-save"
              title={`Save (${appShortcuts(currentPlatformIsMac()).save})`}
              disabled={saveDisabled}
              onClick={() => workspace && void useEditorStore.getState().saveActive(workspace.id)}
            >
              <Save size={13} aria-hidden />
              {active?.saving ? "Saving" : "Save"}
            </button>
          </div>
          <div className="corvel-wb-body">
            <EditorBody b={active} customization={customization} />
          </div>
        </div>
      )}
      {shown && (
        <div
          className="corvel-wb-divider"
          role="separator"
          aria-orientation="horizontal"
          aria-label="Resize editor"
          aria-valuenow={Math.round(editorShare)}
          tabIndex={0}
          onPointerDown={startDrag}
          onKeyDown={onDividerKey}
        />
      )}
      <div className="corvel-wb-terminal">{terminal}</div>
    </div>
  );
}
