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
import { currentPlatformIsMac } from "../ui/keys";
import { startDragging, toggleMaximize } from "../ipc";
import { createSnapshotButton, SNAPSHOT_LOOKS, type SnapshotState } from "./barsLogic";

export interface ToolbarProps {
  onOpenRepo(): void;
  onGoToDir(): void;
  onToggleSidebar(): void;
  onToggleFiles(): void;
  onToggleGit(): void;
  onTogglePorts(): void;
  onCustomize(): void;
  onSaveWorkspaceSnapshot(): Promise<unknown>;
  onNewTab(): void;
  onSplitRight(): void;
  onSplitDown(): void;
  sidebarCollapsed: boolean;
  filesOpen: boolean;
  gitOpen: boolean;
  portsOpen: boolean;
}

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

// The buttons' shortcut hints in the words of the platform (Ctrl+Shift on Linux).
export function toolbarKeys(mac: boolean) {
  const k = (key: string, shift = false) => (mac ? `Cmd+${shift ? "Shift+" : ""}${key}` : `Ctrl+Shift+${key}`);
  return { palette: k("K"), newTab: k("T"), splitRight: k("\\"), splitDown: k("D", true), settings: k(",") };
}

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

export function Toolbar(props: ToolbarProps) {
  const [snap, setSnap] = useState<SnapshotState>("idle");
  const saveRef = useRef(props.onSaveWorkspaceSnapshot);
  saveRef.current = props.onSaveWorkspaceSnapshot;
  const button = useRef<ReturnType<typeof createSnapshotButton> | null>(null);
  useEffect(() => {
    const b = createSnapshotButton(() => saveRef.current(), setSnap);
    button.current = b;
    return () => b.dispose();
  }, []);

  const k = toolbarKeys(currentPlatformIsMac());
  const look = SNAPSHOT_LOOKS[snap];
  const items: ToolbarItem[] = [
    { key: "open", label: "Open Workspace", icon: FolderOpen, onClick: props.onOpenRepo },
    { key: "go-to-dir", label: `Command Palette (${k.palette})`, icon: Search, onClick: props.onGoToDir },
    { key: "files", label: props.filesOpen ? "Hide Files" : "Show Files", icon: FolderCode, onClick: props.onToggleFiles, active: props.filesOpen, beforeSeparator: true },
    { key: "git", label: props.gitOpen ? "Hide Source Control" : "Show Source Control", icon: GitBranch, onClick: props.onToggleGit, active: props.gitOpen },
    { key: "dev-ports", label: props.portsOpen ? "Hide Dev Ports" : "Show Dev Ports", icon: Network, onClick: props.onTogglePorts, active: props.portsOpen },
    { key: "new-tab", label: `New Tab (${k.newTab})`, icon: Plus, onClick: props.onNewTab, beforeSeparator: true },
    { key: "split-right", label: `Split Right (${k.splitRight})`, icon: Columns2, onClick: props.onSplitRight },
    { key: "split-down", label: `Split Down (${k.splitDown})`, icon: Rows2, onClick: props.onSplitDown },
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
    { key: "customize", label: `Settings (${k.settings})`, icon: SlidersHorizontal, onClick: props.onCustomize },
  ];

  const shown = !props.sidebarCollapsed;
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
          onClick={props.onToggleSidebar}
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
