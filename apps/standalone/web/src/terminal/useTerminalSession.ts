// A view's handle on its pane's session in the registry.
import { useCallback, useEffect, useRef, useState } from "react";
import { road } from "./perf";
import { initialSessionState } from "./reducer";
import {
  getEntry,
  peekEntry,
  resizeSession,
  spawnSession,
  writeSession,
  type SessionEntry,
} from "./registry";
import type { ConnectionState, SessionViewState, SpawnOpts } from "./types";

export interface TerminalSessionHandle {
  sessionId: string | null;
  connectionState: ConnectionState;
  // The plugin's reason when the last spawn failed.
  spawnError: string | null;
  ready: boolean;
  state: SessionViewState;
  connect(): void;
  send(bytes: number[]): void;
  resize(rows: number, cols: number): void;
}

interface Snapshot {
  state: SessionViewState;
  sessionId: string | null;
  connectionState: ConnectionState;
  spawnError: string | null;
}

const snapshotOf = (e: SessionEntry | undefined): Snapshot => ({
  state: e?.state ?? initialSessionState(),
  sessionId: e?.sessionId ?? null,
  connectionState: e?.connectionState ?? "idle",
  spawnError: e?.spawnError ?? null,
});

// A screen diff arrives every frame while a shell writes, and the view draws the screen from
// the output alone: a diff that changes nothing else the view shows (no snapshot to repaint,
// the same title) does not render the view again. The entry keeps the latest diff all the same.
export function rendersDifferently(prev: SessionViewState, next: SessionViewState): boolean {
  if (prev === next) return false;
  return (
    prev.blocks !== next.blocks ||
    prev.agentRuns !== next.agentRuns ||
    prev.title !== next.title ||
    prev.exited !== next.exited ||
    (prev.latestDiff !== next.latestDiff && !!next.latestDiff?.snapshot)
  );
}

const rendered = (s: Snapshot): Snapshot => {
  if (road) road.stateRenders++;
  return s;
};

// A spawn that failed is not tried again by focus or a remount: the pane shows the failure
// and its restart button starts the next try.
const mayAutoSpawn = (e: SessionEntry): boolean =>
  !e.sessionId && !e.spawning && !e.state.exited && e.connectionState !== "error";

export function useTerminalSession(
  options: SpawnOpts,
  key: string,
  { autoSpawn = true }: { autoSpawn?: boolean } = {},
): TerminalSessionHandle {
  const [snap, setSnap] = useState<Snapshot>(() => snapshotOf(peekEntry(key)));
  const optionsRef = useRef(options);
  optionsRef.current = options;
  const autoSpawnRef = useRef(autoSpawn);
  autoSpawnRef.current = autoSpawn;

  useEffect(() => {
    const entry = getEntry(key);
    entry.refcount += 1;
    const sync = () =>
      setSnap((prev) =>
        prev.sessionId === entry.sessionId &&
        prev.connectionState === entry.connectionState &&
        prev.spawnError === entry.spawnError &&
        !rendersDifferently(prev.state, entry.state)
          ? prev
          : rendered(snapshotOf(entry)),
      );
    entry.subscribers.add(sync);
    sync();
    if (autoSpawn && mayAutoSpawn(entry))
      spawnSession(key, optionsRef.current).then(sync, (e) => console.error("[corvel] terminal_spawn failed", e));
    return () => {
      entry.subscribers.delete(sync);
      entry.refcount = Math.max(0, entry.refcount - 1);
    };
  }, [key, autoSpawn]);

  const connect = useCallback(() => {
    const entry = getEntry(key);
    if (!autoSpawnRef.current || !mayAutoSpawn(entry)) return;
    spawnSession(key, optionsRef.current).catch((e) => console.error("[corvel] terminal_connect failed", e));
  }, [key]);
  const send = useCallback((bytes: number[]) => writeSession(key, bytes), [key]);
  const resize = useCallback((rows: number, cols: number) => resizeSession(key, rows, cols), [key]);

  return { ...snap, ready: snap.connectionState === "ready", connect, send, resize };
}
