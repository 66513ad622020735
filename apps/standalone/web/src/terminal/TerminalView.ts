// One pane's emulator on screen, for as long as its view is mounted: raw output straight into
// xterm.js, input to the session, fitting to the host, restored scrollback before the live
// session, command markers. The emulator itself outlives the view (cache.ts); this holds what
// the view adds to it, and `dispose()` takes all of that away again.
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
  type OutputQueue,
} from "./cache";
import { OutputFlow } from "./flow";
import { sessionBytes } from "./paneNotes";
import { countedWrite, road } from "./perf";
import { fitToHost, sizeWhenShown } from "./paneMeasure";
import { snapshotText } from "./paneText";
import {
  ackSessionOutput,
  lastFocusedKey,
  listenSessionOutput,
  noteViewSize,
  setLastFocusedKey,
  spawnSize,
  type FlushListener,
  type TermSize,
} from "./registry";
import type { CommandBlock, GridDiff, OutputBytes, SpawnOpts } from "./types";

// How long a mount waits for the pane's saved scrollback before the live session is drawn
// without it.
export const RESTORE_TIMEOUT_MS = 800;
export const MAX_QUEUED_CHUNKS = 2048;

// The pane's session, as the view uses it.
export interface SessionLink {
  connect(): void;
  send(bytes: number[]): void;
  resize(rows: number, cols: number): void;
}

// Where the session's output comes from and where what the view drew is acknowledged.
export interface OutputSource {
  // From now on, and what arrived while no view listened at once; returns the way to stop.
  listen(key: string, output: (bytes: OutputBytes) => void, flush: FlushListener): () => void;
  ack(key: string, bytes: number): void;
}

// The pane's emulator, kept across mounts.
export interface EmulatorSource {
  cached(key: string): CachedTerminal | undefined;
  create(key: string, theme: TerminalTheme): CachedTerminal;
  writeRestored(key: string, text: string): void;
}

export interface ViewTimers {
  setTimeout(f: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
  frame(f: () => void): number;
  cancelFrame(id: number): void;
}

export interface TerminalViewOptions {
  sessionKey: string;
  host: HTMLElement;
  theme: TerminalTheme;
  opts: SpawnOpts;
  visible: boolean;
  active: boolean;
  session: SessionLink;
  // The pane's saved scrollback, asked once per pane; null or a failure draws none.
  restore?(paneId: string): Promise<string | null>;
  onRestored?(paneId: string): void;
  output?: OutputSource;
  emulator?: EmulatorSource;
  timers?: ViewTimers;
  // Calls `changed` when the host's size changes; returns the way to stop.
  observeSize?(host: HTMLElement, changed: () => void): () => void;
  // True while a text field or the editor has the keyboard, which a restore that ends on its
  // own does not take from it.
  focusHeldElsewhere?(): boolean;
}

// What the view shows that the page may change while it is mounted.
export interface ViewProps {
  theme: TerminalTheme;
  visible: boolean;
  active: boolean;
  blocks: readonly CommandBlock[];
  latestDiff: GridDiff | null;
}

const registryOutput: OutputSource = { listen: listenSessionOutput, ack: ackSessionOutput };
const cacheEmulators: EmulatorSource = {
  cached: cachedTerminal,
  create: createTerminal,
  writeRestored: writeRestoredScrollback,
};
const windowTimers: ViewTimers = {
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
  frame: (f) => requestAnimationFrame(f),
  cancelFrame: (id) => cancelAnimationFrame(id),
};
// A field being typed in keeps the keyboard when a pane's restore ends: its next keys would
// otherwise go to the shell. A press in the pane or a pane made active still takes it.
function focusHeldOutsideTerminals(): boolean {
  if (typeof document === "undefined") return false;
  const at = document.activeElement;
  if (!(at instanceof HTMLElement) || at === document.body || at.closest(".xterm")) return false;
  return at instanceof HTMLInputElement || at instanceof HTMLTextAreaElement || at instanceof HTMLSelectElement || at.isContentEditable;
}

function observeHostSize(host: HTMLElement, changed: () => void): () => void {
  const observer = new ResizeObserver(() => changed());
  observer.observe(host);
  return () => observer.disconnect();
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

export class TerminalView {
  readonly sessionKey: string;
  private readonly host: HTMLElement;
  private readonly t: CachedTerminal;
  private readonly q: OutputQueue;
  private readonly flow: OutputFlow;
  private readonly session: SessionLink;
  private readonly output: OutputSource;
  private readonly emulator: EmulatorSource;
  private readonly timers: ViewTimers;
  private readonly focusHeldElsewhere: () => boolean;
  private readonly onRestored?: (paneId: string) => void;
  private readonly undo: Array<() => void> = [];
  private disposed = false;
  private restoreTimer: unknown = null;
  private fitFrame: number | null = null;
  private markerFrame: number | null = null;
  private shown: ViewProps | null = null;
  private visible: boolean;
  private active: boolean;

  constructor(o: TerminalViewOptions) {
    const key = (this.sessionKey = o.sessionKey);
    const host = (this.host = o.host);
    this.session = o.session;
    this.output = o.output ?? registryOutput;
    this.emulator = o.emulator ?? cacheEmulators;
    this.timers = o.timers ?? windowTimers;
    this.focusHeldElsewhere = o.focusHeldElsewhere ?? focusHeldOutsideTerminals;
    this.onRestored = o.onRestored;
    this.visible = o.visible;
    this.active = o.active;
    const mac = currentPlatformIsMac();

    let t = this.emulator.cached(key);
    const fresh = !t;
    const q = (this.q = queueOf(key));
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
      t = this.emulator.create(key, o.theme);
      t.term.open(host);
      t.opened = true;
    }
    this.t = t;
    const term = t.term;
    this.flow = new OutputFlow(
      { write: road ? countedWrite(term) : (data, parsed) => term.write(data, parsed) },
      (bytes) => this.output.ack(key, bytes),
    );
    // Sized now, before the session starts, so the shell starts at the size it is shown at:
    // fitted to its host, or, in a tab not shown (no layout of its own), at the size it will
    // have once shown. A shell whose first prompt is drawn for another width than the
    // emulator's leaves its partial-line mark (zsh's reverse "#" or "%") on the screen.
    const fitted = fitToHost(t, host);
    const size = fitted ?? (fresh ? sizeWhenShown(t, host, cachedTerminal) : null);
    if (size) {
      if (!fitted) resizeQuietly(t, size);
      noteViewSize(key, size.rows, size.cols);
    } else if (fresh) {
      // Nothing to measure by: the emulator takes the size the shell is spawned at.
      const spawn = spawnSize(key, o.opts);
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
      const lines = markersOf(key)
        .filter((m) => !m.marker.isDisposed && m.marker.line >= 0)
        .map((m) => m.marker.line);
      if (lines.length === 0) return true;
      if (e.type === "keydown") {
        const buf = term.buffer.active;
        term.scrollToLine(markerJumpTarget(lines, buf.viewportY, dir, buf.baseY));
      }
      return false;
    });
    this.undo.push(() => term.attachCustomKeyEventHandler(() => true));
    for (const sub of [
      term.onData((text) => this.session.send(Array.from(encoder.encode(text)))),
      term.onBinary((text) => {
        const bytes = new Array<number>(text.length);
        for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
        this.session.send(bytes);
      }),
    ])
      this.undo.push(() => sub.dispose());

    const restore = o.restore;
    if (!q.restored && restore) this.restoreFrom(restore);
    else {
      q.restored = true;
      this.ready();
    }

    // The session's output, and what arrived while no view was mounted: after the emulator
    // and the restore are set up, so that output waits behind the restored scrollback.
    this.undo.push(
      this.output.listen(
        key,
        (bytes) => this.write(bytes),
        (what) => this.flushed(what),
      ),
    );
    this.undo.push((o.observeSize ?? observeHostSize)(host, () => this.scheduleFit()));
    this.scheduleFit();
  }

  // The restore race: the saved scrollback, or RESTORE_TIMEOUT_MS, whichever comes first; the
  // live output waits in the pane's queue meanwhile and is drawn after it, in order.
  private restoreFrom(restore: (paneId: string) => Promise<string | null>): void {
    const key = this.sessionKey;
    const q = this.q;
    q.restoring = true;
    const timedOut = Symbol("timeout");
    const late = new Promise<typeof timedOut>(
      (resolve) => (this.restoreTimer = this.timers.setTimeout(() => resolve(timedOut), RESTORE_TIMEOUT_MS)),
    );
    // Asked here, with the timer, not in a later microtask: that would wait for the rest of
    // the mount (on a loaded machine a good part of the 800 ms), and the load would reach the
    // native side behind the calls the mount makes.
    let answer: Promise<string | null>;
    try {
      answer = Promise.resolve(restore(key)).catch(() => null);
    } catch {
      answer = Promise.resolve(null);
    }
    void Promise.race([answer, late]).then((text) => {
      if (this.disposed) return;
      if (text !== timedOut) {
        if (this.host.clientWidth > 0 && this.host.clientHeight > 0) {
          try {
            this.t.fit.fit();
          } catch {
            // keep the size it has
          }
        }
        if (typeof text === "string" && text !== "") this.emulator.writeRestored(key, text);
        this.onRestored?.(key);
      }
      this.stopRestoreTimer();
      q.restoring = false;
      q.restored = true;
      this.ready();
    });
  }

  private stopRestoreTimer(): void {
    if (this.restoreTimer !== null) this.timers.clearTimeout(this.restoreTimer);
    this.restoreTimer = null;
  }

  // The queue drawn, the session started and the focus given, once the restore is over.
  private ready(): void {
    const chunks = this.q.chunks;
    this.q.chunks = [];
    for (const c of chunks) this.flow.write(c);
    queueMicrotask(() => {
      if (this.disposed) return;
      this.session.connect();
      if ((this.active || lastFocusedKey() === this.sessionKey) && !this.focusHeldElsewhere()) this.t.term.focus();
    });
  }

  private letGo(chunks: readonly OutputBytes[]): void {
    let bytes = 0;
    for (const chunk of chunks) bytes += sessionBytes(chunk);
    if (bytes > 0) this.output.ack(this.sessionKey, bytes);
  }

  private write(bytes: OutputBytes): void {
    if (bytes.length === 0) return;
    // A live event's bytes are the page's own, fresh for each event: the emulator takes them as they are.
    const data = bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes);
    const q = this.q;
    if (this.disposed || q.restoring) {
      q.chunks.push(data);
      if (q.chunks.length > MAX_QUEUED_CHUNKS) this.letGo(q.chunks.splice(0, q.chunks.length - MAX_QUEUED_CHUNKS));
      return;
    }
    this.flow.write(data);
  }

  private flushed(what: "flushed" | "expected"): void {
    if (what === "expected") return this.flow.expectFlush();
    // Output that waits for a restore was not drawn either: it goes with the flush.
    const q = this.q;
    this.letGo(q.chunks);
    q.chunks = [];
    this.flow.flushed();
  }

  private scheduleFit(): void {
    if (this.fitFrame !== null || this.disposed) return;
    this.fitFrame = this.timers.frame(() => {
      this.fitFrame = null;
      if (this.disposed || !this.visible) return;
      const size = fitToHost(this.t, this.host);
      if (size) this.session.resize(size.rows, size.cols);
    });
  }

  // A press in the pane: the session starts if it has not, and the emulator takes the keys.
  focus(): void {
    if (this.disposed) return;
    this.session.connect();
    setLastFocusedKey(this.sessionKey);
    this.t.term.focus();
    queueMicrotask(() => {
      if (!this.disposed) this.t.term.focus();
    });
  }

  // The page's props, at every render; each part is acted on when it changed (all of them at
  // the first call), in this order.
  update(p: ViewProps): void {
    if (this.disposed) return;
    const was = this.shown;
    this.shown = p;
    this.visible = p.visible;
    this.active = p.active;
    if (!was || was.theme !== p.theme) this.applyTheme(p.theme);
    if ((!was || was.visible !== p.visible) && p.visible) this.scheduleFit();
    if ((!was || was.active !== p.active) && p.active) this.focus();
    if (!was || was.blocks !== p.blocks) this.markBlocks(p.blocks);
    if (!was || was.latestDiff !== p.latestDiff) this.repaint(p.latestDiff);
  }

  // Theme and font changes reach the live emulator before the next fit.
  private applyTheme(theme: TerminalTheme): void {
    const o = terminalOptions(theme);
    const options = this.t.term.options;
    try {
      options.theme = o.theme;
      options.fontFamily = o.fontFamily;
      options.fontSize = o.fontSize;
      options.fontWeight = o.fontWeight;
      options.fontWeightBold = o.fontWeightBold;
      options.letterSpacing = o.letterSpacing;
      options.lineHeight = o.lineHeight;
      options.cursorStyle = o.cursorStyle;
      options.cursorInactiveStyle = o.cursorInactiveStyle;
      options.cursorBlink = o.cursorBlink;
    } catch {
      // the emulator keeps its previous look
    }
    this.scheduleFit();
  }

  // Markers at the cursor line, at the next frame, for blocks that have none yet.
  private markBlocks(blocks: readonly CommandBlock[]): void {
    if (this.markerFrame !== null) this.timers.cancelFrame(this.markerFrame);
    this.markerFrame = null;
    const key = this.sessionKey;
    const marked = new Set(markersOf(key).map((m) => m.blockId));
    const missing = blocks.filter((b) => !marked.has(b.id));
    if (missing.length === 0) return;
    this.markerFrame = this.timers.frame(() => {
      this.markerFrame = null;
      for (const b of missing) {
        try {
          const m = this.t.term.registerMarker(0);
          if (m) addMarker(key, b.id, m);
        } catch {
          // that block goes without a marker
        }
      }
    });
  }

  // A snapshot diff repaints the screen from the grid; the terminal core never sends one.
  private repaint(diff: GridDiff | null): void {
    const t = this.t;
    if (!diff?.snapshot) return;
    const key = `${diff.seq}:${diff.size[0]}x${diff.size[1]}`;
    if (key === t.lastSnapshotKey) return;
    t.lastSnapshotKey = key;
    try {
      t.term.reset();
      t.term.write(snapshotText(diff));
    } catch {
      // keep what is drawn
    }
  }

  // The view is going; the emulator stays with its pane. A restore cut short runs again at the
  // next mount, and the output that arrives meanwhile stays queued for it.
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.q.restoring) {
      this.q.restoring = false;
      this.stopRestoreTimer();
    }
    for (const f of this.undo.splice(0).reverse()) f();
    if (this.fitFrame !== null) this.timers.cancelFrame(this.fitFrame);
    if (this.markerFrame !== null) this.timers.cancelFrame(this.markerFrame);
    this.fitFrame = this.markerFrame = null;
    this.flow.close();
  }
}
