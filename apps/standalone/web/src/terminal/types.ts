// The records of one terminal session as the terminal plugin hands them to the page.

export type AgentKind = "Shell" | "Claude" | "Codex" | "Aider" | "CursorAgent" | "Other";

export interface SpawnOpts {
  cwd: string;
  rows: number;
  cols: number;
  env: Array<[string, string]>;
  zdotdir?: string;
  transcript_dir: string;
}

export interface Cell {
  ch: string;
  attrs: number;
}

export interface GridDiff {
  seq: number;
  rows: Array<{ row: number; cells: Cell[] }>;
  scrollback_appended: Cell[][];
  size: [number, number];
  title: string | null;
  snapshot: boolean;
}

export interface CommandBlock {
  id: string;
  cwd: string;
  ended_at_ms: number | null;
  exit_code: number | null;
}

export interface AgentRun {
  id: string;
  session_id?: string;
  block_id?: string | null;
  kind: AgentKind;
  command?: string;
  cwd: string;
  branch?: string | null;
  started_at_ms?: number;
  ended_at_ms: number | null;
  exit_code: number | null;
  transcript_path?: string | null;
}

// A chunk of output as the page is given it: a Uint8Array from a live event, an array of
// numbers from a replay (a command's JSON reply).
export type OutputBytes = Uint8Array | number[];

export type SessionEvent =
  | { type: "pty_data"; bytes: OutputBytes }
  | { type: "grid_diff"; diff: GridDiff }
  | { type: "block_started"; block: CommandBlock }
  | { type: "block_finished"; block: CommandBlock }
  | { type: "agent_run_started"; run: AgentRun }
  | { type: "agent_run_finished"; run: AgentRun }
  | { type: "title_changed"; title: string }
  | { type: "bell" }
  | { type: "exited"; code: number | null }
  // The terminal threw away its output not yet handed over (an interrupt); output before
  // this that is not drawn yet may go too.
  | { type: "output_flushed" }
  // A reader fell too far behind to be given `bytes` of the session's output, missing just
  // before the output that follows.
  | { type: "output_skipped"; bytes: number };

export interface SessionViewState {
  latestDiff: GridDiff | null;
  blocks: CommandBlock[];
  agentRuns: AgentRun[];
  title: string | null;
  exited?: { code: number | null };
}

export type ConnectionState = "idle" | "spawning" | "ready" | "error";
