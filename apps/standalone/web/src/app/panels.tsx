// The side column's panels and the workbench as App mounts them: the explorer and the
// workbench are their own chunks, loaded on first use.
import { lazy, Suspense } from "react";
import type { Customization } from "../settings/customization";
import type { WorkspaceRecord } from "../workspaces/workspaceLogic";
import { SourceControlPanel } from "../git/SourceControlPanel";

const FileExplorer = lazy(() => import("../editor/FileExplorer"));
const EditorWorkbench = lazy(() => import("../editor/EditorWorkbench"));

import type { SidePanelKind } from "./chrome";
export type { SidePanelKind };

export const SIDE_PANEL_WIDTH = "clamp(260px, 22vw, 320px)";

interface SidePanelProps {
  kind: SidePanelKind;
  workspace: WorkspaceRecord | null;
  cwd: string | null;
  activePaths: string[];
  onClose: () => void;
  onOpenTerminalAt: (path: string) => void;
}

export function SidePanel({ kind, workspace, cwd, activePaths, onClose, onOpenTerminalAt }: SidePanelProps) {
  return (
    <div className="corvel-side">
      {kind === "files" ? (
        <Suspense fallback={null}>
          <FileExplorer workspace={workspace} onClose={onClose} />
        </Suspense>
      ) : (
        <SourceControlPanel cwd={cwd} activePaths={activePaths} onClose={onClose} onOpenTerminalAt={onOpenTerminalAt} />
      )}
    </div>
  );
}

export function Workbench(props: { workspace: WorkspaceRecord | null; customization: Customization; terminal: React.ReactNode }) {
  return (
    <Suspense fallback={null}>
      <EditorWorkbench {...props} />
    </Suspense>
  );
}
