// One pane's emulator on screen: raw output straight into xterm.js, input to the session,
// fitting to the host, restored scrollback before the live session, command markers.
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef } from "react";
import { dispatchPageEvent } from "../ipc";
import { currentPlatformIsMac, isCopyShortcut, isPaletteShortcut, markerJumpDirection, tabShortcutIndex } from "../ui/keys";
import type { TerminalTheme } from "../settings/themes";
import {
  addMarker,
  cachedTerminal,
  createTerminal,
  markerJumpTarget,
  markersOf,
  queueOf,
  terminalOptions,
  writeRestoredScrollback,
  type CachedTerminal,
} from "./cache";
import { OutputFlow } from "./flow";
import { countedWrite, road } from "./perf";
import { fitToHost, sizeWhenShown } from "./paneMeasure";
import { ackSessionOutput, lastFocusedKey, letGoOfOutput, noteViewSize, setLastFocusedKey, spawnSize, type TermSize } from "./registry";
import { snapshotText } from "./paneText";
import type { AgentRun, CommandBlock, OutputBytes, SpawnOpts } from "./types";
import { useTerminalSession, type TerminalSessionHandle } from "./useTerminalSession";
import { RememberedChanges } from "./remembered";

export const RESTORE_TIMEOUT_MS = 800;
export const MAX_QUEUED_CHUNKS = 2048;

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

const encoder = new TextEncoder();

// The emulator puts its selection on the clipboard at the document's copy command, as
// Edit ▸ Copy does; the clipboard API is the way when that command is refused.
function copySelection(term: { hasSelection(): boolean; getSelection(): string }): void {
  if (!term.hasSelection()) return;
  const text = term.getSelection();
  let copied: boolean;
  try {
    copied = document.execCommand("copy");
  } catch {
    copied = false;
  }
  if (!copied) void navigator.clipboard?.writeText(text).catch((e) => console.error("[corvel] copy failed", e));
}

function resizeQuietly(t: CachedTerminal, size: TermSize): void {
  if (t.term.rows === size.rows && t.term.cols === size.cols) return;
  try {
    t.term.resize(size.cols, size.rows);
  } catch {
    // keeps the size it has
  }
}

export function Terminal(props: TerminalProps) {
  const { sessionKey, theme, active, visible } = props;
  const hostRef = useRef<HTMLDivElement>(null);
  const termRef = useRef<CachedTerminal | null>(null);
  const propsRef = useRef(props);
  propsRef.current = props;
  const sessionRef = useRef<TerminalSessionHandle | null>(null);
  const fitFrame = useRef<number | null>(null);
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  const flowRef = useRef<OutputFlow | null>(null);

  const writeOutput = (bytes: OutputBytes) => {
    if (bytes.length === 0) return;
    // A live event's bytes are the page's own, fresh for each event: the emulator takes them as they are.
    const data = bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes);
    const q = queueOf(sessionKey);
    const flow = flowRef.current;
    if (!flow || q.restoring) {
      q.chunks.push(data);
      if (q.chunks.length > MAX_QUEUED_CHUNKS)
        letGoOfOutput(sessionKey, q.chunks.splice(0, q.chunks.length - MAX_QUEUED_CHUNKS));
      return;
    }
    flow.write(data);
  };

  const onFlush = (what: "flushed" | "expected") => {
    const flow = flowRef.current;
    if (what === "expected") return flow?.expectFlush();
    // Output that waits for a restore was not drawn either: it goes with the flush.
    const q = queueOf(sessionKey);
    letGoOfOutput(sessionKey, q.chunks);
    q.chunks = [];
    flow?.flushed();
  };

  const scheduleFit = () => {
    if (fitFrame.current !== null) return;
    fitFrame.current = requestAnimationFrame(() => {
      fitFrame.current = null;
      const host = hostRef.current;
      const t = termRef.current;
      if (!t || !host || !visibleRef.current) return;
      const size = fitToHost(t, host);
      if (size) sessionRef.current?.resize(size.rows, size.cols);
    });
  };

  const focusNow = () => {
    const t = termRef.current;
    sessionRef.current?.connect();
    setLastFocusedKey(sessionKey);
    t?.term.focus();
    queueMicrotask(() => termRef.current?.term.focus());
  };

  // Declared before the session hook so the emulator exists when the hook hands over the
  // output that arrived while no view was mounted.
  useEffect(() => {
    const host = hostRef.current!;
    const mac = currentPlatformIsMac();
    let t = cachedTerminal(sessionKey);
    const fresh = !t;
    const q = queueOf(sessionKey);
    if (t) {
      if (!t.opened) {
        t.term.open(host);
        t.opened = true;
      } else if (t.term.element && t.term.element.parentElement !== host) {
        host.replaceChildren(t.term.element);
      }
      try {
        t.term.refresh(0, t.term.rows - 1);
      } catch {
        // nothing drawn yet
      }
    } else {
      t = createTerminal(sessionKey, propsRef.current.theme);
      t.term.open(host);
      t.opened = true;
    }
    termRef.current = t;
    const term = t.term;
    const flow = new OutputFlow(
      { write: road ? countedWrite(term) : (data, parsed) => term.write(data, parsed) },
      (bytes) => ackSessionOutput(sessionKey, bytes),
    );
    flowRef.current = flow;
    // Sized now, before the session starts, so the shell starts at the size it is shown at:
    // fitted to its host, or, in a tab not shown (no layout of its own), at the size it will
    // have once shown. A shell whose first prompt is drawn for another width than the
    // emulator's leaves its partial-line mark (zsh's reverse "#" or "%") on the screen.
    const fitted = fitToHost(t, host);
    const size = fitted ?? (fresh ? sizeWhenShown(t, host, cachedTerminal) : null);
    if (size) {
      if (!fitted) resizeQuietly(t, size);
      noteViewSize(sessionKey, size.rows, size.cols);
    } else if (fresh) {
      // Nothing to measure by: the emulator takes the size the shell is spawned at.
      const spawn = spawnSize(sessionKey, propsRef.current.opts);
      if (spawn) resizeQuietly(t, spawn);
    }

    term.attachCustomKeyEventHandler((e) => {
      // The page's own shortcuts are heard at the window; the shell never gets them.
      if (tabShortcutIndex(e, mac) !== null || isPaletteShortcut(e, mac)) return false;
      if (isCopyShortcut(e, mac)) {
        if (e.type === "keydown") copySelection(term);
        return false;
      }
      const dir = markerJumpDirection(e, mac);
      if (!dir) return true;
      const lines = markersOf(sessionKey)
        .filter((m) => !m.marker.isDisposed && m.marker.line >= 0)
        .map((m) => m.marker.line);
      if (lines.length === 0) return true;
      if (e.type === "keydown") {
        const buf = term.buffer.active;
        term.scrollToLine(markerJumpTarget(lines, buf.viewportY, dir, buf.baseY));
      }
      return false;
    });
    const subs = [
      term.onData((text) => sessionRef.current?.send(Array.from(encoder.encode(text)))),
      term.onBinary((text) => {
        const bytes = new Array<number>(text.length);
        for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
        sessionRef.current?.send(bytes);
      }),
    ];

    let mounted = true;
    const flushQueue = () => {
      const chunks = q.chunks;
      q.chunks = [];
      for (const c of chunks) flow.write(c);
    };
    const afterReady = () =>
      queueMicrotask(() => {
        if (!mounted) return;
        sessionRef.current?.connect();
        if (propsRef.current.active || lastFocusedKey() === sessionKey) term.focus();
      });

    const restore = propsRef.current.restoreScrollbackPayload;
    let timer: ReturnType<typeof setTimeout> | null = null;
    if (!q.restored && restore) {
      q.restoring = true;
      const timedOut = Symbol("timeout");
      const late = new Promise<typeof timedOut>((resolve) => (timer = setTimeout(() => resolve(timedOut), RESTORE_TIMEOUT_MS)));
      // Asked here, with the timer, not in a later microtask: that would wait for the rest
      // of the mount's effects (on a loaded machine a good part of the 800 ms), and the load
      // would reach the native side behind the calls those effects make.
      let answer: Promise<string | null>;
      try {
        answer = Promise.resolve(restore(sessionKey)).catch(() => null);
      } catch {
        answer = Promise.resolve(null);
      }
      void Promise.race([answer, late]).then((text) => {
        if (!mounted) return;
        if (text !== timedOut) {
          const hostNow = hostRef.current;
          if (hostNow && hostNow.clientWidth > 0 && hostNow.clientHeight > 0) {
            try {
              t!.fit.fit();
            } catch {
              // keep the size it has
            }
          }
          if (typeof text === "string" && text !== "") writeRestoredScrollback(sessionKey, text);
          propsRef.current.onScrollbackRestoreComplete?.(sessionKey);
        }
        if (timer) clearTimeout(timer);
        q.restoring = false;
        q.restored = true;
        flushQueue();
        afterReady();
      });
    } else {
      q.restored = true;
      flushQueue();
      afterReady();
    }

    const observer = new ResizeObserver(() => scheduleFit());
    observer.observe(host);
    scheduleFit();

    return () => {
      mounted = false;
      // A restore cut short by an unmount runs again at the next mount; its output stays queued.
      if (q.restoring) {
        q.restoring = false;
        if (timer) clearTimeout(timer);
      }
      observer.disconnect();
      for (const s of subs) s.dispose();
      term.attachCustomKeyEventHandler(() => true);
      if (fitFrame.current !== null) cancelAnimationFrame(fitFrame.current);
      fitFrame.current = null;
      termRef.current = null;
      flowRef.current = null;
      flow.close();
    };
  }, [sessionKey]);

  const session = useTerminalSession(props.opts, sessionKey, {
    autoSpawn: props.autoSpawn ?? true,
    onPtyData: writeOutput,
    onFlush,
  });
  sessionRef.current = session;

  // Theme and font changes reach the live emulator before the next fit.
  useEffect(() => {
    const t = termRef.current;
    if (!t) return;
    const o = terminalOptions(theme);
    try {
      t.term.options.theme = o.theme;
      t.term.options.fontFamily = o.fontFamily;
      t.term.options.fontSize = o.fontSize;
      t.term.options.fontWeight = o.fontWeight;
      t.term.options.fontWeightBold = o.fontWeightBold;
      t.term.options.letterSpacing = o.letterSpacing;
      t.term.options.lineHeight = o.lineHeight;
      t.term.options.cursorStyle = o.cursorStyle;
      t.term.options.cursorInactiveStyle = o.cursorInactiveStyle;
      t.term.options.cursorBlink = o.cursorBlink;
    } catch {
      // the emulator keeps its previous look
    }
    scheduleFit();
  }, [theme]);

  useEffect(() => {
    if (visible) scheduleFit();
  }, [visible]);

  useEffect(() => {
    if (active) focusNow();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- focus moves when the pane becomes active, not on every render's new focusNow
  }, [active]);

  // Markers at the cursor line for blocks that have none yet.
  const { blocks, agentRuns, title, exited, latestDiff } = session.state;
  useEffect(() => {
    const marked = new Set(markersOf(sessionKey).map((m) => m.blockId));
    const missing = blocks.filter((b) => !marked.has(b.id));
    if (missing.length === 0) return;
    const frame = requestAnimationFrame(() => {
      const t = termRef.current;
      if (!t) return;
      for (const b of missing) {
        try {
          const m = t.term.registerMarker(0);
          if (m) addMarker(sessionKey, b.id, m);
        } catch {
          // that block goes without a marker
        }
      }
    });
    return () => cancelAnimationFrame(frame);
  }, [blocks, sessionKey]);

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

  // A snapshot diff repaints the screen from the grid; the terminal core never sends one.
  useEffect(() => {
    const t = termRef.current;
    if (!t || !latestDiff?.snapshot) return;
    const key = `${latestDiff.seq}:${latestDiff.size[0]}x${latestDiff.size[1]}`;
    if (key === t.lastSnapshotKey) return;
    t.lastSnapshotKey = key;
    try {
      t.term.reset();
      t.term.write(snapshotText(latestDiff));
    } catch {
      // keep what is drawn
    }
  }, [latestDiff]);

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
