// How a pane's session events turn into its pane meta. Pure, so the rules are tested apart
// from the stores that hold their results.
import type { AgentRunStatus, PaneMeta } from "./types";

/** The fields of an agent run that the page reads. */
export interface AgentRunFacts {
  id: string;
  kind: string;
  cwd: string;
  ended_at_ms: number | null;
  exit_code: number | null;
}

const statusForCode = (code: number | null): AgentRunStatus =>
  code === 0 || code === null ? "finished" : "failed";

/**
 * The pane meta after an agent run was reported, and whether this report is a successful
 * finish seen for the first time (the agent-finish notification goes out then).
 */
export function agentRunMeta(
  run: AgentRunFacts,
  meta: PaneMeta | undefined,
  inCurrentWorkspace: boolean,
): { fields: PaneMeta; notify: boolean } {
  const finished = run.ended_at_ms !== null;
  const alreadyRecorded =
    finished && meta?.agentRunId === run.id && meta?.agentRunFinishedAt === run.ended_at_ms;
  const successful = finished && run.kind !== "Shell" && run.exit_code === 0;
  const needsReview = !finished
    ? false
    : alreadyRecorded
      ? (meta?.agentNeedsReview ?? false)
      : successful && !inCurrentWorkspace;
  return {
    fields: {
      agentKind: run.kind,
      agentRunId: run.id,
      agentRunStatus: finished ? statusForCode(run.exit_code) : "running",
      agentRunFinishedAt: run.ended_at_ms ?? undefined,
      agentRunExitCode: run.exit_code,
      agentNeedsReview: needsReview,
      lastKnownCwd: run.cwd,
    },
    notify: successful && !alreadyRecorded,
  };
}

/**
 * The pane meta after the pane's session exited, or null when nothing changes. A run that
 * already ended keeps the status its own finish gave it: the shell's exit says nothing
 * about how the agent went, and it must not turn a failed run into a finished one.
 */
export function sessionExitMeta(
  code: number | null,
  meta: PaneMeta | undefined,
  inCurrentWorkspace: boolean,
  now: number,
): PaneMeta | null {
  if (!meta?.agentKind || meta.agentRunStatus !== "running") return null;
  const needsReview =
    meta.agentKind !== "Shell" && code === 0 ? !inCurrentWorkspace : (meta.agentNeedsReview ?? false);
  return {
    agentRunStatus: statusForCode(code),
    agentRunFinishedAt: now,
    agentRunExitCode: code,
    agentNeedsReview: needsReview,
  };
}
