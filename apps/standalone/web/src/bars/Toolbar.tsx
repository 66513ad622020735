// The top bar: the window's drag area with the sidebar toggle, the brand mark and the actions.
import "./bars.css";
import {
  Check,
  Columns2,
  FolderCode,
  FolderOpen,
  GitBranch,
  LoaderCircle,
  Network,
  PanelLeft,
  Plus,
  Rows2,
  Save,
  Search,
  SlidersHorizontal,
  TriangleAlert,
  type LucideIcon,
} from "lucide-react";
import { Fragment, useEffect, useRef, useState } from "react";
import { actionById } from "../app/actions";
import { useChrome } from "../app/chrome";
import { runAction, startAction, type Action, type ActionId } from "../ui/actions";
import { startDragging, toggleMaximize } from "../ipc";
import { createSnapshotButton, SNAPSHOT_LOOKS, type SnapshotState } from "./barsLogic";

export interface ToolbarItem {
  key: string;
  label: string;
  icon: LucideIcon;
  onClick(): void;
  active?: boolean;
  disabled?: boolean;
  beforeSeparator?: boolean;
  statusText?: string;
  tone?: "warning";
  iconClassName?: string;
}

// A button's name: the action's label with its keys, as its tooltip says it.
const named = (a: Action) => (a.keys ? `${a.label} (${a.keys})` : a.label);

const SNAPSHOT_ICONS = { save: Save, loader: LoaderCircle, check: Check, warning: TriangleAlert };

// Buttons opt out of the drag area: a press there is a click, never a window move.
function onBarMouseDown(e: React.MouseEvent) {
  if (e.button !== 0 || (e.target as HTMLElement).closest("button, [data-no-drag]")) return;
  if (e.detail === 2) toggleMaximize().catch(() => {});
  else startDragging().catch(() => {});
}

function BarButton({ item }: { item: ToolbarItem }) {
  const Icon = item.icon;
  return (
    <>
      {item.beforeSeparator && <span className="corvel-toolbar-sep" aria-hidden />}
      <button
        type="button"
        className="corvel-iconbtn corvel-toolbar-btn"
        title={item.label}
        aria-label={item.label}
        aria-pressed={item.active ?? false}
        data-active={item.active ? "" : undefined}
        data-toolbar-key={item.key}
        disabled={item.disabled}
        onClick={item.onClick}
      >
        <Icon size={16} strokeWidth={1.8} className={item.iconClassName} aria-hidden />
      </button>
      {item.statusText && (
        <span className="corvel-toolbar-status" data-tone={item.tone} role="status">
          {item.statusText}
        </span>
      )}
    </>
  );
}

// The buttons run the table's actions (app/actions.ts); what is open comes from the chrome.
export function Toolbar() {
  const [snap, setSnap] = useState<SnapshotState>("idle");
  const button = useRef<ReturnType<typeof createSnapshotButton> | null>(null);
  useEffect(() => {
    const b = createSnapshotButton(() => runAction("saveSnapshot"), setSnap);
    button.current = b;
    return () => b.dispose();
  }, []);
  const sidebarCollapsed = useChrome((c) => c.sidebarCollapsed);
  const filesOpen = useChrome((c) => c.sidePanel === "files");
  const gitOpen = useChrome((c) => c.sidePanel === "git");
  const portsOpen = useChrome((c) => c.portsOpen);

  const run = (id: ActionId) => () => startAction(id);
  const look = SNAPSHOT_LOOKS[snap];
  const items: ToolbarItem[] = [
    { key: "open", label: named(actionById("openWorkspace")), icon: FolderOpen, onClick: run("openWorkspace") },
    { key: "go-to-dir", label: named(actionById("togglePalette")), icon: Search, onClick: run("togglePalette") },
    { key: "files", label: filesOpen ? "Hide Files" : "Show Files", icon: FolderCode, onClick: run("toggleFiles"), active: filesOpen, beforeSeparator: true },
    { key: "git", label: gitOpen ? "Hide Source Control" : "Show Source Control", icon: GitBranch, onClick: run("toggleGit"), active: gitOpen },
    { key: "dev-ports", label: portsOpen ? "Hide Dev Ports" : "Show Dev Ports", icon: Network, onClick: run("togglePorts"), active: portsOpen },
    { key: "new-tab", label: named(actionById("newTab")), icon: Plus, onClick: run("newTab"), beforeSeparator: true },
    { key: "split-right", label: named(actionById("splitRight")), icon: Columns2, onClick: run("splitRight") },
    { key: "split-down", label: named(actionById("splitDown")), icon: Rows2, onClick: run("splitDown") },
    {
      key: "save-workspace-snapshot",
      label: look.label,
      icon: SNAPSHOT_ICONS[look.icon],
      onClick: () => void button.current?.click(),
      active: look.active,
      disabled: look.disabled,
      statusText: look.statusText,
      tone: look.tone,
      iconClassName: look.icon === "loader" ? "corvel-spin" : undefined,
      beforeSeparator: true,
    },
    { key: "customize", label: named(actionById("openSettings")), icon: SlidersHorizontal, onClick: run("openSettings") },
  ];

  const shown = !sidebarCollapsed;
  return (
    <header className="corvel-toolbar" onMouseDown={onBarMouseDown} data-testid="toolbar">
      <div className="corvel-toolbar-left">
        <button
          type="button"
          className="corvel-iconbtn corvel-toolbar-btn"
          title={shown ? "Hide Sidebar" : "Show Sidebar"}
          aria-label={shown ? "Hide sidebar" : "Show sidebar"}
          aria-pressed={shown}
          data-active={shown ? "" : undefined}
          onClick={run("toggleSidebar")}
        >
          <PanelLeft size={16} strokeWidth={1.8} aria-hidden />
        </button>
        <span className="corvel-brand" aria-label="Osmira" role="img">
          osmira<span className="corvel-brand-dot">.</span>
        </span>
      </div>
      <div className="corvel-toolbar-right">
        {items.map((item) => (
          <Fragment key={item.key}>
            <BarButton item={item} />
          </Fragment>
        ))}
      </div>
    </header>
  );
}
