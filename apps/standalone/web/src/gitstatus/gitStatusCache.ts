// One shared, reference-counted git status per repository, kept current by the native
// watcher's status events.
import { call, listen, GIT_STATUS_CHANGED, type UnlistenFn } from "../ipc";

export interface PageGitStatus {
  repoRoot: string | null;
  branch: string | null;
  dirty: boolean;
  ahead: number;
  behind: number;
  /** The native watch misses folders (the system's watch limit was reached): the status may be stale. */
  watchPartial: boolean;
}

export const EMPTY_GIT_STATUS: PageGitStatus = Object.freeze({
  repoRoot: null,
  branch: null,
  dirty: false,
  ahead: 0,
  behind: 0,
  watchPartial: false,
}) as PageGitStatus;

export function toPageGitStatus(reply: unknown): PageGitStatus {
  if (typeof reply !== "object" || reply === null) return EMPTY_GIT_STATUS;
  const r = reply as Record<string, unknown>;
  const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return {
    repoRoot: typeof r.repo_root === "string" ? r.repo_root : null,
    branch: typeof r.branch === "string" ? r.branch : null,
    dirty: r.dirty === true,
    ahead: count(r.ahead),
    behind: count(r.behind),
    watchPartial: r.watch_partial === true,
  };
}

type Listener = (status: PageGitStatus) => void;

interface Entry {
  refs: number;
  status: PageGitStatus;
  subscribers: Set<Listener>;
  unlisten: UnlistenFn | null;
  watchPath: string;
  /** The entry was made for a repository and so holds a native watch. */
  watched: boolean;
  /** Set once the last reference ended while the event listener was still being set up. */
  ended: boolean;
}

const entries = new Map<string, Entry>();
const inFlight = new Map<string, Promise<PageGitStatus>>();

function query(path: string): Promise<PageGitStatus> {
  const pending = inFlight.get(path);
  if (pending) return pending;
  const p = call("git_status", { path }).then(toPageGitStatus, () => EMPTY_GIT_STATUS);
  inFlight.set(path, p);
  void p.finally(() => {
    if (inFlight.get(path) === p) inFlight.delete(path);
  });
  return p;
}

async function startWatch(entry: Entry, path: string, root: string) {
  // A refused watch (no watches left at all) leaves the status as stale as a partial one.
  const refused = await call("git_watch", { path }).then(
    () => false,
    () => true,
  );
  if (entry.ended) return;
  if (refused && !entry.status.watchPartial) {
    entry.status = { ...entry.status, watchPartial: true };
    for (const fn of Array.from(entry.subscribers)) fn(entry.status);
  }
  const stop = await listen<unknown>(GIT_STATUS_CHANGED, ({ payload }) => {
    const next = toPageGitStatus(payload);
    if (next.repoRoot === null || next.repoRoot !== root) return;
    entry.status = next;
    for (const fn of Array.from(entry.subscribers)) fn(next);
  }).catch(() => null);
  if (entry.ended) stop?.();
  else entry.unlisten = stop;
}

/** Resolves, once the status is known, to the end of the subscription. */
export async function subscribeGitStatus(path: string, listener: Listener): Promise<() => void> {
  const status = await query(path);
  const key = status.repoRoot ?? `::path::${path}`;
  let entry = entries.get(key);
  if (!entry) {
    entry = { refs: 0, status, subscribers: new Set(), unlisten: null, watchPath: path, watched: status.repoRoot !== null, ended: false };
    entries.set(key, entry);
    if (entry.watched && status.repoRoot !== null) void startWatch(entry, path, status.repoRoot);
  }
  // Counted before anything else is awaited: a second subscriber that ends while the first's
  // watch is still being set up must not take the entry (and its watch) away.
  const e = entry;
  e.refs += 1;
  e.subscribers.add(listener);
  listener(e.status);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    e.subscribers.delete(listener);
    e.refs -= 1;
    if (e.refs > 0) return;
    e.ended = true;
    if (entries.get(key) === e) entries.delete(key);
    try {
      e.unlisten?.();
    } catch {
      // The listener is gone either way.
    }
    e.unlisten = null;
    if (e.watched) void call("git_unwatch", { path: e.watchPath }).catch(() => undefined);
  };
}

/** For tests: the live entries by key. */
export const gitStatusEntries = (): ReadonlyMap<string, Readonly<Entry>> => entries;
