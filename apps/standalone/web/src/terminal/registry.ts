// One session per pane for the whole life of the page. Entries are keyed by the pane id, not
// by the view, so a view that unmounts and mounts again (split, zoom, tab switch) finds its
// running session, its reduced state and the output that arrived meanwhile.
import { call, errorText, listen, sessionEventName, type UnlistenFn } from "../ipc";
import { paneNote, sessionBytes, skippedOutputText } from "./paneNotes";
import { now, road } from "./perf";
import { initialSessionState, reduceSessionState } from "./reducer";
import type { ConnectionState, OutputBytes, SessionEvent, SessionViewState, SpawnOpts } from "./types";

export const MAX_PENDING_PTY_CHUNKS = 512;
// One write call carries at most this many bytes, so a huge paste goes out in order as a
// few calls instead of one enormous argument.
export const MAX_WRITE_BYTES = 65536;

export interface TermSize {
  rows: number;
  cols: number;
}

export type StateListener = (event?: SessionEvent) => void;
export type PtyDataListener = (bytes: OutputBytes) => void;
// "flushed": the terminal threw its pending output away; "expected": an interrupt has reached
// the terminal, and its flush, if the terminal makes one, is on the way.
export type FlushListener = (what: "flushed" | "expected") => void;

// The bytes a terminal may take as an interrupt (^C, ^\, ^Z at their usual places). A hint
// only: nothing is let go of until the terminal's own flush arrives.
const INTERRUPT_BYTES = new Set([0x03, 0x1c, 0x1a]);

export interface SessionEntry {
  key: string;
  sessionId: string | null;
  spawning: Promise<string> | null;
  unlisten: UnlistenFn | null;
  state: SessionViewState;
  connectionState: ConnectionState;
  subscribers: Set<StateListener>;
  ptyDataSubscribers: Set<PtyDataListener>;
  flushListeners: Set<FlushListener>;
  pendingPtyData: OutputBytes[];
  // Flushes seen, so an interrupt whose flush came before its write's answer waits for none.
  flushes: number;
  refcount: number;
  pendingResize: TermSize | null;
  inFlightResize: TermSize | null;
  lastResize: TermSize | null;
  // The size the view last fitted to; a new session (a restart) is brought to it once ready.
  viewSize: TermSize | null;
  // Input: one write under way per entry, later keystrokes joined behind it in order.
  writeInFlight: boolean;
  pendingWrite: number[][];
  disposed: boolean;
  readyAt: number | null;
  lastUptimeMs: number | null;
  // Why the last spawn failed (the plugin's text), until the next spawn starts.
  spawnError: string | null;
}

const entries = new Map<string, SessionEntry>();
const activityListeners = new Set<(key: string) => void>();
const outputListeners = new Set<() => void>();
let focusedKey: string | null = null;

export const lastFocusedKey = (): string | null => focusedKey;
export const setLastFocusedKey = (key: string | null): void => {
  focusedKey = key;
};

const sameSize = (a: TermSize | null, b: TermSize | null): boolean =>
  !!a && !!b && a.rows === b.rows && a.cols === b.cols;

export function getEntry(key: string): SessionEntry {
  let entry = entries.get(key);
  if (!entry) {
    entry = {
      key,
      sessionId: null,
      spawning: null,
      unlisten: null,
      state: initialSessionState(),
      connectionState: "idle",
      subscribers: new Set(),
      ptyDataSubscribers: new Set(),
      flushListeners: new Set(),
      pendingPtyData: [],
      flushes: 0,
      refcount: 0,
      pendingResize: null,
      inFlightResize: null,
      lastResize: null,
      viewSize: null,
      writeInFlight: false,
      pendingWrite: [],
      disposed: false,
      readyAt: null,
      lastUptimeMs: null,
      spawnError: null,
    };
    entries.set(key, entry);
  }
  return entry;
}

export const peekEntry = (key: string): SessionEntry | undefined => entries.get(key);
const isCurrent = (entry: SessionEntry): boolean => !entry.disposed && entries.get(entry.key) === entry;

function reportActivity(entry: SessionEntry, event?: SessionEvent): void {
  for (const l of Array.from(activityListeners)) l(entry.key);
  for (const s of Array.from(entry.subscribers)) s(event);
}

function setConnection(entry: SessionEntry, state: ConnectionState): void {
  entry.connectionState = state;
  reportActivity(entry);
}

// A view's hold on its pane's output and flushes: from now on, and at once what arrived while
// no view listened. Returns the way to let go.
export function listenSessionOutput(key: string, output: PtyDataListener, flush: FlushListener): () => void {
  const entry = getEntry(key);
  entry.ptyDataSubscribers.add(output);
  entry.flushListeners.add(flush);
  const pending = entry.pendingPtyData;
  entry.pendingPtyData = [];
  for (const chunk of pending) output(chunk);
  return () => {
    entry.ptyDataSubscribers.delete(output);
    entry.flushListeners.delete(flush);
  };
}

// Called at every chunk of output of any session (kept apart from the activity above, which
// output does not count as): the scrollback's trailing save.
export function onSessionOutput(listener: () => void): () => void {
  outputListeners.add(listener);
  return () => outputListeners.delete(listener);
}

export function onSessionActivity(listener: (key: string) => void): () => void {
  activityListeners.add(listener);
  return () => activityListeners.delete(listener);
}

const killQuietly = (id: string): Promise<void> =>
  call("plugin:corvel|terminal_kill", { id }).then(
    () => undefined,
    () => undefined,
  );

function unlistenQuietly(entry: SessionEntry): void {
  const u = entry.unlisten;
  entry.unlisten = null;
  try {
    u?.();
  } catch {
    // the listener is gone either way
  }
}

function clearSessionSide(entry: SessionEntry): void {
  entry.sessionId = null;
  entry.pendingResize = entry.inFlightResize = entry.lastResize = null;
  entry.pendingWrite = [];
}

// Listens before asking for the replay, so nothing falls between the two: events that
// arrive while the subscribe call is under way are held and delivered after the replay.
export async function subscribeSession(
  sessionId: string,
  deliver: (event: SessionEvent) => void,
): Promise<UnlistenFn> {
  let buffering = true;
  const buffer: SessionEvent[] = [];
  const unlisten = await listen<{ event?: SessionEvent }>(sessionEventName(sessionId), ({ payload }) => {
    const event = payload?.event;
    if (!event) return;
    if (buffering) buffer.push(event);
    else deliver(event);
  });
  let replay: SessionEvent[] | null;
  try {
    // The table checked that every event is a record with a type; the reducer reads the rest.
    replay = (await call("plugin:corvel|terminal_subscribe_events", { id: sessionId })) as SessionEvent[] | null;
  } catch (e) {
    buffering = false;
    unlisten();
    throw errorText(e);
  }
  try {
    for (const event of replay ?? []) deliver(event);
    for (const event of buffer) deliver(event);
  } catch (e) {
    unlisten();
    throw errorText(e);
  } finally {
    buffering = false;
    buffer.length = 0;
  }
  return unlisten;
}

function handleEvent(entry: SessionEntry, event: SessionEvent): void {
  if (!road) return handleEventNow(entry, event);
  const t0 = now();
  if (event.type === "output_flushed") road.lastFlushAt = t0;
  handleEventNow(entry, event);
  const ms = now() - t0;
  if (event.type === "pty_data") {
    road.ptyEvents++;
    road.ptyBytes += event.bytes.length;
    road.ptyMs += ms;
  } else {
    road.otherEvents++;
    road.otherMs += ms;
  }
}

// Output, or a note in its place, to the views, or held until one comes.
function deliverOutput(entry: SessionEntry, chunk: OutputBytes): void {
  if (entry.ptyDataSubscribers.size > 0) {
    for (const s of Array.from(entry.ptyDataSubscribers)) s(chunk);
    return;
  }
  entry.pendingPtyData.push(chunk);
  const over = entry.pendingPtyData.length - MAX_PENDING_PTY_CHUNKS;
  if (over > 0) letGoOfOutput(entry.key, entry.pendingPtyData.splice(0, over));
}

function handleEventNow(entry: SessionEntry, event: SessionEvent): void {
  if (event.type === "pty_data") {
    for (const l of outputListeners) l();
    deliverOutput(entry, event.bytes);
    return;
  }
  if (event.type === "output_skipped") {
    deliverOutput(entry, paneNote(skippedOutputText(event.bytes)));
    return;
  }
  if (event.type === "output_flushed") {
    entry.flushes++;
    letGoOfOutput(entry.key, entry.pendingPtyData);
    entry.pendingPtyData = [];
    for (const l of Array.from(entry.flushListeners)) l("flushed");
    return;
  }
  entry.state = reduceSessionState(entry.state, event);
  if (event.type === "exited") {
    entry.lastUptimeMs = entry.readyAt === null ? null : Date.now() - entry.readyAt;
    entry.readyAt = null;
    clearSessionSide(entry);
    unlistenQuietly(entry);
    entry.connectionState = "idle";
  }
  reportActivity(entry, event);
}

export function spawnSession(key: string, opts: SpawnOpts): Promise<string> {
  const entry = getEntry(key);
  if (entry.sessionId && entry.connectionState === "ready") return Promise.resolve(entry.sessionId);
  if (entry.spawning) return entry.spawning;
  entry.state = initialSessionState();
  entry.pendingPtyData = [];
  entry.spawnError = null;
  setConnection(entry, "spawning");
  const p: Promise<string> = runSpawn(entry, opts).finally(() => {
    if (entry.spawning === p) entry.spawning = null;
  });
  entry.spawning = p;
  return p;
}

function failSpawn(entry: SessionEntry, e: unknown): void {
  if (!isCurrent(entry)) return;
  entry.pendingWrite = [];
  entry.spawnError = errorText(e);
  setConnection(entry, "error");
}

async function runSpawn(entry: SessionEntry, opts: SpawnOpts): Promise<string> {
  let id: string;
  const size = entry.viewSize ?? { rows: opts.rows, cols: opts.cols };
  try {
    id = await call("plugin:corvel|terminal_spawn", { opts: { ...opts, rows: size.rows, cols: size.cols } });
  } catch (e) {
    failSpawn(entry, e);
    throw errorText(e);
  }
  if (!isCurrent(entry)) {
    void killQuietly(id);
    throw "terminal_spawn cancelled";
  }
  let unlisten: UnlistenFn;
  try {
    unlisten = await subscribeSession(id, (event) => {
      if (isCurrent(entry)) handleEvent(entry, event);
    });
  } catch (e) {
    failSpawn(entry, e);
    void killQuietly(id);
    throw errorText(e);
  }
  if (!isCurrent(entry)) {
    unlisten();
    void killQuietly(id);
    throw "terminal_spawn cancelled";
  }
  if (entry.state.exited) {
    unlisten();
    setConnection(entry, "idle");
    return id;
  }
  entry.sessionId = id;
  entry.unlisten = unlisten;
  entry.lastResize = size;
  // A session spawned again under a view that already fitted starts at the spawn size; bring
  // it to the size the emulator really has.
  if (!entry.pendingResize && entry.viewSize && !sameSize(entry.viewSize, entry.lastResize))
    entry.pendingResize = entry.viewSize;
  entry.readyAt = Date.now();
  setConnection(entry, "ready");
  pumpResize(entry);
  pumpWrite(entry);
  return id;
}

// The size the view's emulator has before any session runs: a shell that starts at its real
// size draws its first prompt for the width it will keep.
export function noteViewSize(key: string, rows: number, cols: number): void {
  if (rows > 0 && cols > 0) getEntry(key).viewSize = { rows, cols };
}

// The size a session of the pane is spawned at (its view's, else the options').
export function spawnSize(key: string, opts: SpawnOpts): TermSize | null {
  const size = entries.get(key)?.viewSize ?? { rows: opts.rows, cols: opts.cols };
  return size.rows > 0 && size.cols > 0 ? size : null;
}

export const restartSession = (key: string, opts: SpawnOpts): Promise<string> => spawnSession(key, opts);

export function disposeSession(key: string): Promise<void> {
  const entry = entries.get(key);
  if (!entry) return Promise.resolve();
  entry.disposed = true;
  entry.subscribers.clear();
  entry.ptyDataSubscribers.clear();
  entry.flushListeners.clear();
  entry.pendingPtyData = [];
  entries.delete(key);
  if (focusedKey === key) focusedKey = null;
  unlistenQuietly(entry);
  const id = entry.sessionId;
  clearSessionSide(entry);
  return id ? killQuietly(id) : Promise.resolve();
}

export function sessionUptime(key: string): number | null {
  const entry = entries.get(key);
  if (!entry) return null;
  if (entry.sessionId && entry.readyAt !== null) return Date.now() - entry.readyAt;
  return entry.lastUptimeMs;
}

// Input goes out in the order it was typed: the bridge runs calls concurrently, so a second
// write started before the first one finished could overtake it.
export function writeSession(key: string, bytes: number[]): void {
  const entry = entries.get(key);
  if (bytes.length === 0 || !entry) return;
  // Keys typed into a pane whose shell is still starting (a split made while typing) wait
  // for it, up to one write's worth, instead of being lost.
  if (entry.connectionState === "spawning") {
    const held = entry.pendingWrite.reduce((n, c) => n + c.length, 0);
    if (held + bytes.length <= MAX_WRITE_BYTES) entry.pendingWrite.push(bytes);
    return;
  }
  if (!entry.sessionId || entry.connectionState !== "ready") return;
  entry.pendingWrite.push(bytes);
  pumpWrite(entry);
}

function takeWriteBatch(entry: SessionEntry): number[] {
  const out: number[] = [];
  while (entry.pendingWrite.length > 0 && out.length < MAX_WRITE_BYTES) {
    const chunk = entry.pendingWrite[0];
    const room = MAX_WRITE_BYTES - out.length;
    if (chunk.length <= room) {
      for (const b of chunk) out.push(b);
      entry.pendingWrite.shift();
    } else {
      for (let i = 0; i < room; i++) out.push(chunk[i]);
      entry.pendingWrite[0] = chunk.slice(room);
    }
  }
  return out;
}

function pumpWrite(entry: SessionEntry): void {
  const id = entry.sessionId;
  if (entry.writeInFlight || !id || entry.pendingWrite.length === 0) return;
  entry.writeInFlight = true;
  const bytes = takeWriteBatch(entry);
  const interrupt = bytes.some((b) => INTERRUPT_BYTES.has(b));
  const flushesBefore = entry.flushes;
  const t0 = now();
  if (road) road.lastWriteAt = t0;
  call("plugin:corvel|terminal_write", { id, bytes })
    .then(
      () => {
        if (!interrupt || entry.flushes !== flushesBefore || entry.sessionId !== id) return;
        for (const l of Array.from(entry.flushListeners)) l("expected");
      },
      (e) => console.error("[corvel] terminal_write failed", errorText(e)),
    )
    .finally(() => {
      if (road) road.lastWriteDoneAt = now();
      entry.writeInFlight = false;
      if (!entry.disposed && entry.sessionId === id) pumpWrite(entry);
    });
}

// The page's flow control (flow.ts): output of the pane's session that the page has drawn,
// or let go of.
export function ackSessionOutput(key: string, bytes: number): void {
  const id = entries.get(key)?.sessionId;
  if (!id || bytes <= 0) return;
  if (road) {
    road.acks++;
    road.ackedBytes += bytes;
  }
  call("plugin:corvel|terminal_ack_output", { id, bytes }).catch((e) =>
    console.error("[corvel] terminal_ack_output failed", errorText(e)),
  );
}

// Output the page will never draw no longer holds the session's window.
export function letGoOfOutput(key: string, chunks: readonly OutputBytes[]): void {
  let bytes = 0;
  for (const chunk of chunks) bytes += sessionBytes(chunk);
  ackSessionOutput(key, bytes);
}

export function resizeSession(key: string, rows: number, cols: number): void {
  const entry = entries.get(key);
  if (!entry || entry.disposed) return;
  const size = { rows, cols };
  entry.viewSize = size;
  if (!entry.inFlightResize && sameSize(size, entry.lastResize)) {
    entry.pendingResize = null;
    return;
  }
  if (sameSize(size, entry.pendingResize)) {
    if (entry.sessionId) pumpResize(entry);
    return;
  }
  if (sameSize(size, entry.inFlightResize)) {
    // Back to the size under way: what was pending in between is stale.
    entry.pendingResize = null;
    return;
  }
  entry.pendingResize = size;
  if (entry.sessionId && entry.connectionState === "ready") pumpResize(entry);
}

function pumpResize(entry: SessionEntry): void {
  const id = entry.sessionId;
  if (!id || entry.disposed || entry.inFlightResize || !entry.pendingResize) return;
  const size = entry.pendingResize;
  entry.pendingResize = null;
  if (sameSize(size, entry.lastResize)) return;
  entry.inFlightResize = size;
  let ok = false;
  call("plugin:corvel|terminal_resize", { id, rows: size.rows, cols: size.cols })
    .then(
      () => {
        ok = true;
        if (!entry.disposed && entry.sessionId === id) entry.lastResize = size;
      },
      (e) => {
        if (!entry.pendingResize) entry.pendingResize = size;
        console.error("[corvel] terminal_resize failed", errorText(e));
      },
    )
    .finally(() => {
      if (entry.inFlightResize === size) entry.inFlightResize = null;
      if (entry.disposed) {
        entry.pendingResize = null;
        return;
      }
      if (entry.pendingResize && (ok || !sameSize(entry.pendingResize, size))) pumpResize(entry);
    });
}

export interface RegistryDumpRow {
  key: string;
  sessionId: string | null;
  connectionState: ConnectionState;
  refcount: number;
  disposed: boolean;
}

export function registryDump(): RegistryDumpRow[] {
  if (typeof location === "undefined" || !location.search.includes("debug=1")) return [];
  return Array.from(entries.values(), (e) => ({
    key: e.key,
    sessionId: e.sessionId,
    connectionState: e.connectionState,
    refcount: e.refcount,
    disposed: e.disposed,
  }));
}

declare global {
  interface Window {
    __getSessionRegistryDump?: () => RegistryDumpRow[];
  }
}
if (typeof window !== "undefined") window.__getSessionRegistryDump = registryDump;

// Test support: forget every entry without touching sessions.
export function resetRegistryForTests(): void {
  entries.clear();
  activityListeners.clear();
  outputListeners.clear();
  focusedKey = null;
}
