// The agent-finish notification and its stored preference.
import { call, isFocused } from "../ipc";
import { loadNotification } from "./clients";

export const NOTIFY_AGENT_FINISH_KEY = "osmira:notify-agent-finish";

/** A stored preference: no entry is on; a stored text is on exactly when "1" or "true". */
export const preferenceFromStored = (value: string | null | undefined): boolean =>
  value === null || value === undefined ? true : value === "1" || value === "true";

/** The stored preference, or null when it cannot be read (the page keeps what it has). */
export async function readNotifyPreference(): Promise<boolean | null> {
  try {
    return preferenceFromStored(await call("db_app_state_get", { key: NOTIFY_AGENT_FINISH_KEY }));
  } catch {
    return null;
  }
}

export function writeNotifyPreference(on: boolean, now = Date.now()): Promise<void> {
  return call("db_app_state_set", { key: NOTIFY_AGENT_FINISH_KEY, value: on ? "1" : "0", updatedAt: now }).then(
    () => undefined,
    () => undefined,
  );
}

type Permission = "unknown" | "granted" | "denied";
let permission: Permission = "unknown";

/** Asked at most once per page life: once granted or denied, the answer is remembered. */
export async function notificationPermission(): Promise<boolean> {
  if (permission !== "unknown") return permission === "granted";
  try {
    const client = await loadNotification();
    let granted = await client.isPermissionGranted();
    if (!granted) granted = (await client.requestPermission()) === "granted";
    permission = granted ? "granted" : "denied";
  } catch {
    permission = "denied";
  }
  return permission === "granted";
}

export function resetNotificationPermissionForTests(): void {
  permission = "unknown";
}

export interface FinishedRun {
  kind: string;
  cwd?: string | null;
}

export function agentFinishMessage(run: FinishedRun, workspaceName: string | null): { title: string; body: string; sound: string } {
  const body = workspaceName ? `Agent finished in ${workspaceName}` : run.cwd ? `in ${run.cwd}` : "";
  return { title: `${run.kind} run finished`, body, sound: "default" };
}

export interface NotifyDeps {
  enabled(): boolean;
  workspaceName(id: string | null): string | null;
  visible(): boolean;
}

/** A run that finished successfully for the first time: tell the user when they look elsewhere. */
export async function notifyAgentFinish(run: FinishedRun, workspaceId: string | null, deps: NotifyDeps): Promise<boolean> {
  try {
    if (!deps.enabled()) return false;
    if (deps.visible() && (await isFocused())) return false;
    if (!(await notificationPermission())) return false;
    const client = await loadNotification();
    await client.sendNotification(agentFinishMessage(run, deps.workspaceName(workspaceId)));
    return true;
  } catch {
    return false;
  }
}
