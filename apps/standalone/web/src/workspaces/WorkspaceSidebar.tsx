// The left column: the open workspaces with their terminal and review badges.
import "../ui/forms.css";
import "./workspaces.css";
import * as Menu from "@radix-ui/react-dropdown-menu";
import { Ellipsis, FolderPlus, SquareTerminal } from "lucide-react";
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { toast } from "sonner";
import { platformWords } from "../ui/platformWords";
import { call, errorText } from "../ipc";
import { usePaneMetaStore } from "../layout/paneMetaStore";
import { clearReviewForWorkspace } from "./tabActions";
import { useTabStore } from "../layout/tabStore";
import { confirmAction } from "../ui/nativeDialog";
import { OpenWorkspaceDialog } from "./OpenWorkspaceDialog";
import { WORKSPACE_FAILED, type WorkspaceRecord } from "./workspaceLogic";
import { useWorkspaceStore } from "./workspaceStore";
import { EMPTY_SUMMARY, reviewText, summarizeWorkspaces, type WorkspaceSummary } from "./workspaceSummary";

export interface WorkspaceSidebarProps {
  onCloseWorkspace(id: string): void;
  onDeleteWorkspace(id: string): void;
}

function RenameField({ workspace, onDone }: { workspace: WorkspaceRecord; onDone(): void }) {
  const [text, setText] = useState(workspace.name);
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  // Opened from the actions menu, the field appears while the menu still holds the focus;
  // it takes the focus once the menu has let go of it.
  useEffect(() => {
    const t = setTimeout(() => {
      ref.current?.focus();
      ref.current?.select();
    }, 0);
    return () => clearTimeout(t);
  }, []);
  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    onDone();
    const name = text.trim();
    if (!commit || name === "" || name === workspace.name) return;
    useWorkspaceStore
      .getState()
      .renameWorkspace(workspace.id, name)
      .catch((e) => toast.error(errorText(e, WORKSPACE_FAILED)));
  };
  return (
    <input
      ref={ref}
      className="corvel-ws-rename"
      aria-label={`Rename workspace ${workspace.name}`}
      value={text}
      spellCheck={false}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => finish(true)}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(true);
        else if (e.key === "Escape") finish(false);
      }}
    />
  );
}

const WorkspaceRow = memo(function WorkspaceRow(props: {
  workspace: WorkspaceRecord;
  current: boolean;
  summary: WorkspaceSummary;
  renaming: boolean;
  onRename(id: string | null): void;
  onCloseWorkspace(id: string): void;
  onDeleteWorkspace(id: string): void;
}) {
  const { workspace: w, current, summary, renaming } = props;
  const review = summary.reviewCount;
  const title = review > 0 ? `${w.path}\n${reviewText(review)}.` : w.path;

  const select = () => {
    clearReviewForWorkspace(w.id);
    useWorkspaceStore.getState().open(w.id);
  };
  const reveal = () => call("fs_reveal_in_finder", { path: w.path }).catch((e) => toast.error(errorText(e, WORKSPACE_FAILED)));
  const remove = async () => {
    const yes = await confirmAction(
      `Remove ${w.name} from Osmira? Its terminals close; nothing on disk is deleted.`,
      "Remove workspace",
      "Remove",
    ).catch((e) => {
      toast.error(errorText(e, WORKSPACE_FAILED));
      return false;
    });
    if (yes) props.onDeleteWorkspace(w.id);
  };

  return (
    <li className={`corvel-ws-row${current ? " corvel-ws-row--current" : ""}`} title={title}>
      <span className="corvel-ws-bar" aria-hidden />
      {renaming ? (
        <span className="corvel-ws-main">
          <SquareTerminal size={14} className="corvel-ws-icon" aria-hidden />
          <RenameField workspace={w} onDone={() => props.onRename(null)} />
        </span>
      ) : (
        <button
          type="button"
          className="corvel-ws-main"
          aria-current={current ? "true" : undefined}
          onClick={select}
          onDoubleClick={() => props.onRename(w.id)}
        >
          <SquareTerminal size={14} className="corvel-ws-icon" aria-hidden />
          <span className="corvel-ws-name">{w.name}</span>
        </button>
      )}
      {review > 0 && (
        <span
          className={`corvel-ws-review${summary.failedReviewCount > 0 ? " corvel-ws-review--failed" : ""}`}
          role="status"
          aria-label={reviewText(review)}
        >
          {review > 1 ? review : ""}
        </span>
      )}
      <span className="corvel-ws-count" aria-label={`${summary.terminalCount} terminals`}>
        {summary.terminalCount}
      </span>
      <Menu.Root>
        <Menu.Trigger className="corvel-ws-actions" aria-label={`Workspace actions for ${w.name}`} title="Workspace actions">
          <Ellipsis size={14} />
        </Menu.Trigger>
        <Menu.Portal>
          <Menu.Content className="corvel-pane-menu corvel-ws-menu" align="start" sideOffset={4} onCloseAutoFocus={(e) => e.preventDefault()}>
            <Menu.Item className="corvel-pane-menu-item" onSelect={() => props.onRename(w.id)}>
              Rename
            </Menu.Item>
            <Menu.Item className="corvel-pane-menu-item" onSelect={() => void reveal()}>
              {platformWords().revealFolder}
            </Menu.Item>
            <Menu.Separator className="corvel-pane-menu-sep" />
            <Menu.Item className="corvel-pane-menu-item" onSelect={() => props.onCloseWorkspace(w.id)}>
              Close workspace
            </Menu.Item>
            <Menu.Item className="corvel-pane-menu-item corvel-ws-menu-warn" onSelect={() => void remove()}>
              Remove from Osmira
            </Menu.Item>
          </Menu.Content>
        </Menu.Portal>
      </Menu.Root>
    </li>
  );
});

export function WorkspaceSidebar({ onCloseWorkspace, onDeleteWorkspace }: WorkspaceSidebarProps) {
  const workspaces = useWorkspaceStore((s) => s.workspaces);
  const openIds = useWorkspaceStore((s) => s.openIds);
  const currentId = useWorkspaceStore((s) => s.currentId);
  const tabs = useTabStore((s) => s.tabs);
  const meta = usePaneMetaStore((s) => s.paneMetaByPaneId);
  const summaries = useMemo(() => summarizeWorkspaces(tabs, meta), [tabs, meta]);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [renamingId, setRenamingId] = useState<string | null>(null);

  useEffect(() => {
    useWorkspaceStore.getState().loadAll().catch(() => {});
  }, []);

  const rows = openIds
    .map((id) => workspaces.find((w) => w.id === id))
    .filter((w): w is WorkspaceRecord => w !== undefined);

  return (
    <nav className="corvel-sidebar" aria-label="Workspaces">
      <header className="corvel-sidebar-head">
        <span className="corvel-sidebar-label">Workspaces</span>
        <button type="button" className="corvel-sidebar-iconbtn" aria-label="Open workspace" title="Open workspace" onClick={() => setDialogOpen(true)}>
          <FolderPlus size={15} />
        </button>
      </header>
      <div className="corvel-sidebar-body">
        {rows.length === 0 ? (
          <button type="button" className="corvel-sidebar-empty" onClick={() => setDialogOpen(true)}>
            Open a workspace to begin.
          </button>
        ) : (
          <ul className="corvel-list">
            {rows.map((w) => (
              <WorkspaceRow
                key={w.id}
                workspace={w}
                current={w.id === currentId}
                summary={summaries.get(w.id) ?? EMPTY_SUMMARY}
                renaming={renamingId === w.id}
                onRename={setRenamingId}
                onCloseWorkspace={onCloseWorkspace}
                onDeleteWorkspace={onDeleteWorkspace}
              />
            ))}
          </ul>
        )}
      </div>
      <footer className="corvel-sidebar-foot">
        <button type="button" className="corvel-sidebar-open" onClick={() => setDialogOpen(true)}>
          <FolderPlus size={14} aria-hidden />
          Open workspace
        </button>
      </footer>
      <OpenWorkspaceDialog open={dialogOpen} onOpenChange={setDialogOpen} />
    </nav>
  );
}
