import type { SpawnOpts } from "./types";

const COMPACT_PROMPT = "CORVEL_COMPACT_PROMPT";
export const SPAWN_ROWS = 40;
export const SPAWN_COLS = 120;

// The options a new pane's session starts with, for a folder.
export function buildSpawnOpts(
  folder: string,
  ctx: { workspacePath?: string | null; shellIntegrationDir?: string | null },
): SpawnOpts {
  const opts: SpawnOpts = {
    cwd: folder,
    rows: SPAWN_ROWS,
    cols: SPAWN_COLS,
    env: [[COMPACT_PROMPT, "1"]],
    transcript_dir: `${ctx.workspacePath || folder}/.corvel/transcripts`,
  };
  if (ctx.shellIntegrationDir) opts.zdotdir = ctx.shellIntegrationDir;
  return opts;
}

// Options kept in a snapshot pick up the shell-integration folder of the running application.
export function normalizeOpts(opts: SpawnOpts, shellIntegrationDir: string | null): SpawnOpts {
  const env = (opts.env ?? []).filter(([name]) => name !== COMPACT_PROMPT);
  env.push([COMPACT_PROMPT, "1"]);
  const next: SpawnOpts = { ...opts, env };
  if (shellIntegrationDir) next.zdotdir = shellIntegrationDir;
  return next;
}
