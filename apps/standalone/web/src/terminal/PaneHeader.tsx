import * as Menu from "@radix-ui/react-dropdown-menu";
import { Bot, GitBranch, MoreHorizontal, X } from "lucide-react";
import { memo } from "react";
import { toast } from "sonner";
import { platformWords } from "../ui/platformWords";
import { useGitStatus } from "../gitstatus/useGitStatus";
import { dispatchPageEvent, call, errorText } from "../ipc";
import { startAction } from "../ui/actions";
import { displayCwd } from "./paneText";
import type { AgentRun } from "./types";


export interface PaneHeaderProps {
  paneId: string;
  cwd: string;
  active: boolean;
  zoomed: boolean;
  agentRun: AgentRun | null;
  lastExitCode: number | null | undefined;
  // The pane's shell is not running: it could not start, or it has ended.
  ended?: "failed" | "exited" | null;
  onSplit(dir: "h" | "v"): void;
  onToggleZoom(): void;
  onClose(): void;
  onFontZoomIn?(): void;
  onFontZoomOut?(): void;
  canFontZoomIn?: boolean;
  canFontZoomOut?: boolean;
}

const NOT_IN_REPO = "This terminal is not inside a Git repository.";
const failed = (e: unknown) => toast.error(errorText(e));
// Buttons in the header neither activate the pane nor take focus from the terminal.
const keepFocus = (e: React.MouseEvent | React.PointerEvent) => {
  e.stopPropagation();
  e.preventDefault();
};

export function statusOf(
  lastExitCode: number | null | undefined,
  run: AgentRun | null,
  ended: "failed" | "exited" | null = null,
): { state: string; label: string } {
  if (ended === "failed") return { state: "error", label: "Shell could not start" };
  if (ended === "exited")
    return typeof lastExitCode === "number" && lastExitCode !== 0
      ? { state: "error", label: `Shell exited with code ${lastExitCode}` }
      : { state: "ended", label: "Shell ended" };
  if (typeof lastExitCode === "number" && lastExitCode !== 0) return { state: "error", label: `Last command exited ${lastExitCode}` };
  if (run) return { state: "agent", label: `${run.kind} running` };
  return { state: "idle", label: "Shell idle" };
}

export const PaneHeader = memo(function PaneHeader(p: PaneHeaderProps) {
  // The shared status of the pane's folder, the one the status bar and the source-control
  // panel read too: one query and one watch per folder however many panes show it.
  const gitStatus = useGitStatus(p.cwd);
  const repo = gitStatus.repoRoot ? { inRepo: true, branch: gitStatus.branch, dirty: gitStatus.dirty } : null;
  const status = statusOf(p.lastExitCode, p.agentRun, p.ended ?? null);
  const branchName = repo?.branch ?? "branch";
  const inRepo = !!repo?.inRepo;
  const git = (cmd: "git_pull_ff" | "git_push", done: string) => () => {
    if (!inRepo) return void toast.error(NOT_IN_REPO);
    call(cmd, { path: p.cwd }).then(() => toast.success(`${done} ${branchName}`), failed);
  };
  return (
    <div className={`corvel-pane-header${p.active ? " corvel-pane-header--active" : ""}`}>
      <span className={`corvel-pane-status corvel-pane-status--${status.state}`} aria-label={status.label} title={status.label} role="img" />
      <span className="corvel-pane-cwd" title={p.cwd}>
        <bdi>{displayCwd(p.cwd)}</bdi>
      </span>
      {repo?.branch && (
        <span className="corvel-pane-branch">
          <GitBranch size={12} aria-hidden />
          <span className="corvel-pane-branch-name">{repo.branch}</span>
          {repo.dirty && <span className="corvel-pane-branch-dirty" aria-label="Uncommitted changes" title="Uncommitted changes" />}
        </span>
      )}
      {p.agentRun && (
        <span className="corvel-pane-agent" title={`${p.agentRun.kind} agent active`}>
          <Bot size={12} aria-hidden />
          {p.agentRun.kind}
        </span>
      )}
      <span className="corvel-pane-spacer" />
      <Menu.Root modal={false}>
        <Menu.Trigger asChild>
          <button type="button" className="corvel-pane-iconbtn" aria-label="More pane actions" title="More" onMouseDown={keepFocus} onPointerDown={(e) => e.stopPropagation()}>
            <MoreHorizontal size={14} />
          </button>
        </Menu.Trigger>
        <Menu.Portal>
          <Menu.Content className="corvel-pane-menu" align="end" sideOffset={4} onCloseAutoFocus={(e) => e.preventDefault()}>
            <Menu.Item className="corvel-pane-menu-item" onSelect={() => void call("fs_reveal_in_finder", { path: p.cwd }).catch(failed)}>
              {platformWords().openInFileManager}
            </Menu.Item>
            <Menu.Item
              className="corvel-pane-menu-item"
              onSelect={() => {
                const clip = navigator.clipboard;
                if (!clip) return void toast.error("The clipboard is not available");
                clip.writeText(p.cwd).then(() => toast.success("Path copied"), failed);
              }}
            >
              Copy path
            </Menu.Item>
            <Menu.Item className="corvel-pane-menu-item" onSelect={() => dispatchPageEvent("corvel:handoff-request", { paneId: p.paneId, cwd: p.cwd })}>
              Send to agent
            </Menu.Item>
            <Menu.Separator className="corvel-pane-menu-sep" />
            <Menu.Label className="corvel-pane-menu-label">Git</Menu.Label>
            <Menu.Item className="corvel-pane-menu-item" disabled={!inRepo} onSelect={() => startAction("openGitPanel")}>
              Commit… (Source Control)
            </Menu.Item>
            <Menu.Item className="corvel-pane-menu-item" disabled={!inRepo} onSelect={git("git_pull_ff", "Pulled")}>
              Pull (fast-forward)
            </Menu.Item>
            <Menu.Item className="corvel-pane-menu-item" disabled={!inRepo} onSelect={git("git_push", "Pushed")}>
              Push branch
            </Menu.Item>
            <Menu.Separator className="corvel-pane-menu-sep" />
            <Menu.Label className="corvel-pane-menu-label">Layout</Menu.Label>
            <Menu.Item className="corvel-pane-menu-item" onSelect={() => p.onSplit("h")}>
              Split right
            </Menu.Item>
            <Menu.Item className="corvel-pane-menu-item" onSelect={() => p.onSplit("v")}>
              Split down
            </Menu.Item>
            <Menu.Item className="corvel-pane-menu-item" onSelect={p.onToggleZoom}>
              {p.zoomed ? "Restore pane" : "Fullscreen pane"}
            </Menu.Item>
            <Menu.Separator className="corvel-pane-menu-sep" />
            <Menu.Label className="corvel-pane-menu-label">Text size</Menu.Label>
            <Menu.Item className="corvel-pane-menu-item" disabled={!p.canFontZoomIn} onSelect={() => p.onFontZoomIn?.()}>
              Zoom in
            </Menu.Item>
            <Menu.Item className="corvel-pane-menu-item" disabled={!p.canFontZoomOut} onSelect={() => p.onFontZoomOut?.()}>
              Zoom out
            </Menu.Item>
          </Menu.Content>
        </Menu.Portal>
      </Menu.Root>
      <button
        type="button"
        className="corvel-pane-iconbtn corvel-pane-iconbtn--close"
        aria-label="Close terminal"
        title="Close"
        onMouseDown={keepFocus}
        onPointerDown={(e) => e.stopPropagation()}
        onClick={p.onClose}
      >
        <X size={14} />
      </button>
    </div>
  );
});

