// The workspace's file tree in the side column.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ChevronDown, ChevronRight, File, Folder, FolderOpen, RefreshCw, X } from "lucide-react";
import type { WorkspaceRecord } from "../workspaces/workspaceLogic";
import { isDirty, useEditorStore, type DirEntry } from "./editorStore";
import { visibleRows } from "./treeRows";
import "./editor.css";

const ROW_HEIGHT = 24;
const OVERSCAN = 12;
const EMPTY: string[] = [];

interface Props {
  workspace: WorkspaceRecord | null;
  onClose?: () => void;
}

const Row = memo(function Row(props: {
  entry: DirEntry;
  depth: number;
  expanded: boolean;
  selected: boolean;
  dirty: boolean;
  top: number;
  onClick(entry: DirEntry): void;
}) {
  const { entry, depth, expanded, selected, dirty, top, onClick } = props;
  const Icon = entry.is_dir ? (expanded ? FolderOpen : Folder) : File;
  return (
    <button
      type="button"
      className={`corvel-fx-row${selected ? " is-selected" : ""}`}
      style={{ top, paddingLeft: 8 + depth * 12 }}
      title={entry.path}
      aria-expanded={entry.is_dir ? expanded : undefined}
      onClick={() => onClick(entry)}
    >
      <span className="corvel-fx-chevron" aria-hidden>
        {entry.is_dir && (expanded ? <ChevronDown size={13} /> : <ChevronRight size={13} />)}
      </span>
      <Icon size={14} className={entry.is_dir ? "corvel-fx-icon is-dir" : "corvel-fx-icon"} aria-hidden />
      <span className="corvel-fx-name">{entry.name}</span>
      {dirty && <span className="corvel-fx-dirty" aria-label="Unsaved changes" />}
    </button>
  );
});

export default function FileExplorer({ workspace, onClose }: Props) {
  const wsId = workspace?.id ?? "";
  const root = workspace?.path ?? "";
  const tree = useEditorStore((s) => (workspace ? s.treeByWorkspace[wsId] : undefined));
  const expanded = useEditorStore((s) => s.expandedByWorkspace[wsId] ?? EMPTY);
  const selected = useEditorStore((s) => s.selectedPathByWorkspace[wsId] ?? null);
  const dirtyKey = useEditorStore((s) =>
    (s.openBufferIdsByWorkspace[wsId] ?? EMPTY)
      .map((id) => s.buffersById[id])
      .filter((b) => b && isDirty(b))
      .map((b) => b.path)
      .join("\n"),
  );
  const dirtyPaths = useMemo(() => new Set(dirtyKey === "" ? [] : dirtyKey.split("\n")), [dirtyKey]);
  const rootLoaded = tree?.[""] !== undefined;

  useEffect(() => {
    if (!workspace || rootLoaded) return;
    useEditorStore.getState().loadDir(workspace.id, workspace.path, "").catch(() => undefined);
  }, [workspace, rootLoaded]);

  const rows = useMemo(() => visibleRows(tree, expanded), [tree, expanded]);

  const onRow = useCallback(
    (entry: DirEntry) => {
      if (!wsId) return;
      const s = useEditorStore.getState();
      // A folder that cannot be listed just stays closed.
      if (entry.is_dir) s.toggleDir(wsId, root, entry.path).catch(() => undefined);
      else void s.openFile(wsId, root, entry.path);
    },
    [wsId, root],
  );

  // Only the rows in view are drawn, so a folder of thousands of entries opens at once.
  const scroller = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 800 });
  // The scroller is mounted only once there are rows; it is measured again when it appears.
  const hasRows = rows.length > 0;
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [workspace, hasRows]);
  const first = Math.max(0, Math.floor(view.top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(rows.length, Math.ceil((view.top + view.height) / ROW_HEIGHT) + OVERSCAN);

  return (
    <aside className="corvel-fx" aria-label="Files">
      <header className="corvel-side-head">
        <span className="corvel-side-title">Files</span>
        <span className="corvel-side-tools">
          {workspace && (
            <button
              type="button"
              className="corvel-iconbtn"
              aria-label="Refresh files"
              title="Refresh files"
              onClick={() => {
                const s = useEditorStore.getState();
                void s.refreshTree(workspace.id, workspace.path);
                void s.followDisk(workspace.id);
              }}
            >
              <RefreshCw size={14} />
            </button>
          )}
          {onClose && (
            <button type="button" className="corvel-iconbtn" aria-label="Hide files" title="Hide files" onClick={onClose}>
              <X size={14} />
            </button>
          )}
        </span>
      </header>
      {!workspace ? (
        <p className="corvel-side-empty">Open a workspace to browse files.</p>
      ) : rows.length === 0 ? (
        <p className="corvel-side-empty">No files loaded.</p>
      ) : (
        <div
          ref={scroller}
          className="corvel-fx-scroll"
          aria-label={`Files of ${workspace.name}`}
          onScroll={(e) => setView({ top: e.currentTarget.scrollTop, height: e.currentTarget.clientHeight })}
        >
          <div className="corvel-fx-rows" style={{ height: rows.length * ROW_HEIGHT }}>
            {rows.slice(first, last).map((r, i) => (
              <Row
                key={r.entry.path}
                entry={r.entry}
                depth={r.depth}
                expanded={r.expanded}
                selected={r.entry.path === selected}
                dirty={!r.entry.is_dir && dirtyPaths.has(r.entry.path)}
                top={(first + i) * ROW_HEIGHT}
                onClick={onRow}
              />
            ))}
          </div>
        </div>
      )}
    </aside>
  );
}
