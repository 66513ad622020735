import { memo, useCallback, useState } from "react";
import type { TerminalTheme } from "../settings/themes";
import { cachedTerminal } from "./cache";
import { PaneHeader } from "./PaneHeader";
import { restartSession, sessionUptime } from "./registry";
import { Terminal } from "./Terminal";
import type { AgentRun, CommandBlock, SpawnOpts } from "./types";

// A session that ends cleanly after this long closes its pane; a quicker or failed end
// keeps the pane with the exit banner so the user sees what happened.
export const CLEAN_EXIT_CLOSE_MS = 3000;

export interface PaneViewProps {
  id: string;
  opts: SpawnOpts;
  active: boolean;
  visible: boolean;
  theme: TerminalTheme;
  zoomed: boolean;
  onActivate(id: string): void;
  onSplit(id: string, dir: "h" | "v"): void;
  onClose(id: string): void;
  onToggleZoom(id: string): void;
  onBlock?(block: CommandBlock): void;
  onPaneBlock?(block: CommandBlock, id: string): void;
  onAgentRun?(run: AgentRun, id: string): void;
  onPaneTitle?(id: string, title: string): void;
  onPaneExit?(id: string, code: number | null): void;
  restoreScrollbackPayload?(paneId: string): Promise<string | null>;
  onScrollbackRestoreComplete?(paneId: string): void;
  onFontZoomIn?(): void;
  onFontZoomOut?(): void;
  canFontZoomIn?: boolean;
  canFontZoomOut?: boolean;
}

export const PaneView = memo(function PaneView(p: PaneViewProps) {
  const { id, onBlock: onBlockProp, onPaneBlock, onAgentRun: onAgentRunProp, onPaneTitle, onPaneExit, onClose } = p;
  const [menuAt, setMenuAt] = useState<{ x: number; y: number } | null>(null);
  const [shownRun, setShownRun] = useState<AgentRun | null>(null);
  const [lastExitCode, setLastExitCode] = useState<number | null | undefined>(undefined);
  const [banner, setBanner] = useState<{ code: number | null } | null>(null);
  const [spawnError, setSpawnError] = useState<string | null>(null);

  const onBlock = useCallback(
    (block: CommandBlock) => {
      onBlockProp?.(block);
      onPaneBlock?.(block, id);
    },
    [onBlockProp, onPaneBlock, id],
  );
  const onAgentRun = useCallback(
    (run: AgentRun) => {
      onAgentRunProp?.(run, id);
      setShownRun(run.kind !== "Shell" && run.ended_at_ms === null ? run : null);
    },
    [onAgentRunProp, id],
  );
  const onTitle = useCallback((title: string) => onPaneTitle?.(id, title), [onPaneTitle, id]);
  const onExit = useCallback(
    (code: number | null) => {
      onPaneExit?.(id, code);
      setLastExitCode(code);
      setShownRun(null);
      if (code === 0 && (sessionUptime(id) ?? 0) >= CLEAN_EXIT_CLOSE_MS) onClose(id);
      else setBanner({ code });
    },
    [onPaneExit, onClose, id],
  );

  const restart = () => {
    setBanner(null);
    setSpawnError(null);
    setLastExitCode(undefined);
    p.onActivate(id);
    // The banner's button had the focus; typing goes to the new shell.
    cachedTerminal(id)?.term.focus();
    // A failed start shows its own reason through the session's state.
    restartSession(id, p.opts).catch(() => undefined);
  };
  const stop = (e: React.MouseEvent | React.PointerEvent) => e.stopPropagation();

  return (
    <div
      data-pane-id={id}
      className={`corvel-terminal-surface${p.active ? " corvel-terminal-surface--active" : ""}`}
      onMouseDown={() => p.onActivate(id)}
      onContextMenu={(e) => {
        e.preventDefault();
        setMenuAt({ x: e.clientX, y: e.clientY });
      }}
    >
      <PaneHeader
        paneId={id}
        cwd={p.opts.cwd}
        active={p.active}
        zoomed={p.zoomed}
        agentRun={shownRun}
        lastExitCode={lastExitCode}
        ended={spawnError !== null ? "failed" : banner ? "exited" : null}
        onSplit={(dir) => p.onSplit(id, dir)}
        onToggleZoom={() => p.onToggleZoom(id)}
        onClose={() => p.onClose(id)}
        onFontZoomIn={p.onFontZoomIn}
        onFontZoomOut={p.onFontZoomOut}
        canFontZoomIn={p.canFontZoomIn}
        canFontZoomOut={p.canFontZoomOut}
      />
      <div className="corvel-terminal-body">
        <Terminal
          opts={p.opts}
          theme={p.theme}
          sessionKey={id}
          active={p.active}
          visible={p.visible}
          autoSpawn
          onBlock={onBlock}
          onAgentRun={onAgentRun}
          onTitle={onTitle}
          onExit={onExit}
          onSpawnError={setSpawnError}
          restoreScrollbackPayload={p.restoreScrollbackPayload}
          onScrollbackRestoreComplete={p.onScrollbackRestoreComplete}
        />
        {(banner || spawnError !== null) && (
          <div className={`corvel-exit-banner${spawnError !== null ? " corvel-exit-banner--failed" : ""}`} role={spawnError !== null ? "alert" : "status"}>
            <span className="corvel-exit-banner-text">
              {spawnError !== null ? (
                <>
                  The shell could not start
                  <span className="corvel-exit-banner-detail">{spawnError}</span>
                </>
              ) : banner!.code === null ? (
                "Shell session ended"
              ) : (
                `Shell exited with code ${banner!.code}`
              )}
            </span>
            <span className="corvel-exit-banner-actions">
              <button type="button" className="corvel-exit-banner-btn corvel-exit-banner-btn--primary corvel-btn corvel-btn--primary" onMouseDown={stop} onPointerDown={stop} onClick={restart}>
                Restart shell
              </button>
              <button type="button" className="corvel-exit-banner-btn corvel-btn" onMouseDown={stop} onPointerDown={stop} onClick={() => p.onClose(id)}>
                Close pane
              </button>
            </span>
          </div>
        )}
        <div className="corvel-grain" aria-hidden />
      </div>
      {menuAt && (
        <div
          className="corvel-context-layer"
          onMouseDown={(e) => {
            e.stopPropagation();
            setMenuAt(null);
          }}
          onContextMenu={(e) => {
            e.preventDefault();
            e.stopPropagation();
            setMenuAt(null);
          }}
        >
          <div className="corvel-context-menu" role="menu" style={{ left: menuAt.x, top: menuAt.y }} onMouseDown={(e) => e.stopPropagation()}>
            {(
              [
                ["Split Right", () => p.onSplit(id, "h")],
                ["Split Down", () => p.onSplit(id, "v")],
                null,
                ["Close Pane", () => p.onClose(id)],
              ] as const
            ).map((item, i) =>
              item === null ? (
                <div key={i} className="corvel-context-sep" role="separator" />
              ) : (
                <button
                  key={item[0]}
                  type="button"
                  role="menuitem"
                  className="corvel-context-item"
                  onClick={() => {
                    setMenuAt(null);
                    item[1]();
                  }}
                >
                  {item[0]}
                </button>
              ),
            )}
          </div>
        </div>
      )}
    </div>
  );
});
