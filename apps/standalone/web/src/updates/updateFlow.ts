// The update check of a page load: a toast offers a newer release, its action downloads and
// installs it, saves the snapshot and relaunches.
import { errorText } from "../ipc";
import { loadProcess, loadUpdater } from "./clients";

export const UPDATE_CHECK_DELAY_MS = 5_000;
export const UPDATE_TOAST_ID = "osmira-update";
export const UPDATE_FAILED = "Update failed: ";

export interface UpdateToasts {
  offer(message: string, actionLabel: string, action: () => void): void;
  loading(message: string): void;
  error(message: string): void;
}

export interface UpdateDeps {
  toasts: UpdateToasts;
  /** The saves before a relaunch, bounded by their own time limit. */
  saveBeforeRelaunch(): Promise<void>;
}

/** "1.2.3" newer than "1.2.2"; pre-release and build tags are ignored; unreadable is not newer. */
export function isNewerVersion(version: string, current: string): boolean {
  const parse = (v: string) => {
    const m = /^v?(\d+)\.(\d+)\.(\d+)/.exec(v.trim());
    return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
  };
  const a = parse(version);
  const b = parse(current);
  if (!a) return false;
  if (!b) return true;
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] > b[i];
  return false;
}

/**
 * The reason of a failed step. The updater's own errors already carry the prefix; it is not
 * written twice.
 */
export function updateFailedText(e: unknown): string {
  const text = errorText(e);
  return UPDATE_FAILED + (text.startsWith(UPDATE_FAILED) ? text.slice(UPDATE_FAILED.length) : text);
}

export async function installAndRelaunch(update: { downloadAndInstall(): Promise<void> }, deps: UpdateDeps): Promise<void> {
  deps.toasts.loading("Downloading update…");
  try {
    await update.downloadAndInstall();
    await deps.saveBeforeRelaunch();
    const proc = await loadProcess();
    await proc.relaunch();
  } catch (e) {
    deps.toasts.error(updateFailedText(e));
  }
}

/** Checks once; a failure or no newer release shows nothing. Answers whether a toast was shown. */
export async function checkForUpdate(deps: UpdateDeps, alive: () => boolean): Promise<boolean> {
  let update;
  try {
    const client = await loadUpdater();
    update = await client.check();
  } catch {
    return false;
  }
  if (!update || !alive()) return false;
  if (update.currentVersion && !isNewerVersion(update.version, update.currentVersion)) return false;
  deps.toasts.offer(`Osmira ${update.version} is available`, "Restart & update", () => void installAndRelaunch(update, deps));
  return true;
}

/** The check 5 s after App mounts; the returned function cancels it. */
export function scheduleUpdateCheck(deps: UpdateDeps): () => void {
  let alive = true;
  const timer = setTimeout(() => void checkForUpdate(deps, () => alive), UPDATE_CHECK_DELAY_MS);
  return () => {
    alive = false;
    clearTimeout(timer);
  };
}
