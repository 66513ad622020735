// The rules of the toolbar's snapshot button, the status bar's texts and the ports panel's
// rows, apart from the components that show them.

export type SnapshotState = "idle" | "saving" | "saved" | "error";
export const SNAPSHOT_RESET_MS = 1_800;

export interface SnapshotLook {
  label: string;
  icon: "save" | "loader" | "check" | "warning";
  active: boolean;
  disabled: boolean;
  statusText?: string;
  tone?: "warning";
}

export const SNAPSHOT_LOOKS: Record<SnapshotState, SnapshotLook> = {
  idle: { label: "Save Workspace Snapshot", icon: "save", active: false, disabled: false },
  saving: { label: "Saving Workspace Snapshot", icon: "loader", active: true, disabled: true, statusText: "Saving" },
  saved: { label: "Workspace Snapshot Saved", icon: "check", active: true, disabled: false, statusText: "Saved" },
  error: { label: "Workspace Snapshot Save Failed", icon: "warning", active: true, disabled: false, statusText: "Error", tone: "warning" },
};

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}
const realTimers: Timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) };

/**
 * The snapshot button: a click while saving does nothing; otherwise it shows "saving", then
 * "saved" or "error", and goes back to "idle" 1,800 ms later. dispose() cancels the return.
 */
export function createSnapshotButton(save: () => Promise<unknown>, onState: (s: SnapshotState) => void, timers: Timers = realTimers) {
  let state: SnapshotState = "idle";
  let reset: unknown = null;
  let disposed = false;
  const show = (s: SnapshotState) => {
    state = s;
    if (!disposed) onState(s);
  };
  return {
    get state() {
      return state;
    },
    async click(): Promise<void> {
      if (state === "saving" || disposed) return;
      if (reset !== null) timers.clear(reset);
      reset = null;
      show("saving");
      let ok = true;
      try {
        await save();
      } catch {
        ok = false;
      }
      if (disposed) return;
      show(ok ? "saved" : "error");
      reset = timers.set(() => {
        reset = null;
        show("idle");
      }, SNAPSHOT_RESET_MS);
    },
    dispose() {
      disposed = true;
      if (reset !== null) timers.clear(reset);
      reset = null;
    },
  };
}

/** The status bar's directory: "-" for none, else at most its last two components. */
export function shortCwd(cwd: string | null | undefined): string {
  if (!cwd) return "-";
  const parts = cwd.split("/").filter(Boolean);
  if (parts.length === 0) return "/";
  return parts.slice(-2).join("/");
}

export type AgentKey = "shell" | "claude" | "codex" | "aider" | "cursor-agent";

export const AGENT_PILLS: Record<AgentKey, { label: string; color: string; background: string }> = {
  shell: { label: "Shell", color: "var(--fg-muted)", background: "transparent" },
  claude: { label: "Claude", color: "#c4a7ff", background: "#8b5cf621" },
  codex: { label: "Codex", color: "#93c5fd", background: "#3b82f621" },
  aider: { label: "Aider", color: "#86efac", background: "#22c55e1f" },
  "cursor-agent": { label: "Cursor", color: "#67e8f9", background: "#06b6d41f" },
};

const KIND_KEYS: Record<string, AgentKey> = { Shell: "shell", Claude: "claude", Codex: "codex", Aider: "aider", CursorAgent: "cursor-agent" };

/** The pill key of a tab's agent kind; none without a kind, "shell" for a kind not listed. */
export const agentKeyOf = (kind: string | null | undefined): AgentKey | null =>
  kind ? (KIND_KEYS[kind] ?? "shell") : null;

export interface DevPort {
  pid: number;
  port: number;
  address: string;
  processName: string;
  command: string;
}

/** Wildcard and IPv6 loopback listeners are shown as localhost. */
export const portAddress = (p: Pick<DevPort, "address" | "port">): string =>
  p.address.startsWith("*:") || p.address.startsWith("[::1]:") ? `localhost:${p.port}` : p.address;

/** A command line with home folders written as "~". */
export const portCommand = (command: string): string => command.replace(/\/(?:Users|home)\/[^/\s]+/g, "~");

export const killQuestion = (p: Pick<DevPort, "processName" | "port">): string => `Kill ${p.processName} on :${p.port}?`;

