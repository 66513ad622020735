// One pane's emulator on screen (TerminalView.ts), mounted in the pane's host, with its
// session's state reported to the pane.
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef } from "react";
import { dispatchPageEvent } from "../ipc";
import type { TerminalTheme } from "../settings/themes";
import { setLastFocusedKey } from "./registry";
import type { AgentRun, CommandBlock, SpawnOpts } from "./types";
import { useTerminalSession, type TerminalSessionHandle } from "./useTerminalSession";
import { RememberedChanges } from "./remembered";
import { TerminalView } from "./TerminalView";

export interface TerminalProps {
  opts: SpawnOpts;
  theme: TerminalTheme;
  sessionKey: string;
  active: boolean;
  visible: boolean;
  autoSpawn?: boolean;
  onBlock?(block: CommandBlock): void;
  onAgentRun?(run: AgentRun): void;
  onTitle?(title: string): void;
  onExit?(code: number | null): void;
  // The shell could not start: the plugin's reason; null once a new start is under way.
  onSpawnError?(error: string | null): void;
  restoreScrollbackPayload?(paneId: string): Promise<string | null>;
  onScrollbackRestoreComplete?(paneId: string): void;
}

export function Terminal(props: TerminalProps) {
  const { sessionKey, theme, active, visible } = props;
  const hostRef = useRef<HTMLDivElement>(null);
  const viewRef = useRef<TerminalView | null>(null);
  const propsRef = useRef(props);
  propsRef.current = props;
  const sessionRef = useRef<TerminalSessionHandle | null>(null);

  // Declared before the session hook so the view listens to the session's output before the
  // hook starts the session.
  useEffect(() => {
    const p = propsRef.current;
    const view = new TerminalView({
      sessionKey,
      host: hostRef.current!,
      theme: p.theme,
      opts: p.opts,
      visible: p.visible,
      active: p.active,
      session: {
        connect: () => sessionRef.current?.connect(),
        send: (bytes) => sessionRef.current?.send(bytes),
        resize: (rows, cols) => sessionRef.current?.resize(rows, cols),
      },
      restore: p.restoreScrollbackPayload,
      onRestored: (paneId) => propsRef.current.onScrollbackRestoreComplete?.(paneId),
    });
    viewRef.current = view;
    return () => {
      viewRef.current = null;
      view.dispose();
    };
  }, [sessionKey]);

  const session = useTerminalSession(props.opts, sessionKey, { autoSpawn: props.autoSpawn ?? true });
  sessionRef.current = session;

  const { blocks, agentRuns, title, exited, latestDiff } = session.state;
  useEffect(() => {
    viewRef.current?.update({ theme, visible, active, blocks, latestDiff });
  }, [theme, visible, active, blocks, latestDiff, sessionKey]);

  const blockMemory = useRef(new RememberedChanges(512));
  const runMemory = useRef(new RememberedChanges(256));
  useEffect(() => {
    for (const b of blocks)
      if (blockMemory.current.changed(b.id, `${b.ended_at_ms}:${b.exit_code}`)) propsRef.current.onBlock?.(b);
  }, [blocks]);
  useEffect(() => {
    for (const r of agentRuns)
      if (runMemory.current.changed(r.id, `${r.ended_at_ms}:${r.exit_code}`)) propsRef.current.onAgentRun?.(r);
  }, [agentRuns]);
  useEffect(() => {
    if (title !== null) propsRef.current.onTitle?.(title);
  }, [title]);
  useEffect(() => {
    if (exited) propsRef.current.onExit?.(exited.code);
  }, [exited]);

  useEffect(() => {
    propsRef.current.onSpawnError?.(session.connectionState === "error" ? (session.spawnError ?? "unknown error") : null);
  }, [session.connectionState, session.spawnError]);

  useEffect(() => {
    if (session.sessionId && session.connectionState === "ready")
      dispatchPageEvent("corvel:session-ready", { sessionKey, sessionId: session.sessionId });
  }, [session.sessionId, session.connectionState, sessionKey]);

  // A press in the pane starts its session if it has none and gives it the keys.
  const focusNow = () => {
    const view = viewRef.current;
    if (view) return view.focus();
    sessionRef.current?.connect();
    setLastFocusedKey(sessionKey);
  };

  return (
    <div
      role="application"
      aria-label="terminal"
      className="corvel-terminal"
      style={{ background: theme.background, color: theme.foreground }}
      onMouseDown={focusNow}
      onPointerDown={focusNow}
    >
      <div ref={hostRef} className="corvel-xterm-host" />
    </div>
  );
}
